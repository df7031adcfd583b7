#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/sessions/session_program.h"

namespace kavu::platform {

inline constexpr char kXCookieName[] = "MIT-MAGIC-COOKIE-1";
inline constexpr size_t kXCookieSize = 16;
inline constexpr uint16_t kXFamilyLocal = 256;   // a local connection of the host `address` names
inline constexpr uint16_t kXFamilyWild = 65535;  // any address

// One entry of an Xauthority file.
struct XAuthorityEntry {
  uint16_t family = kXFamilyWild;
  std::string address;
  std::string number;  // the display number in decimal
  std::string name;    // the authorization protocol
  std::string data;    // its secret
};

// The Xauthority file format: per entry the family, then the address, number, name and data,
// each after its length; all numbers 16-bit big-endian.
std::string EncodeXAuthority(const std::vector<XAuthorityEntry>& entries);
// nullopt when `bytes` are not whole entries.
std::optional<std::vector<XAuthorityEntry>> DecodeXAuthority(std::string_view bytes);

// Who a new Xauthority file belongs to.
struct XAuthorityOwner {
  uid_t uid;
  gid_t gid;
};

// Writes `cookie` for display `number` into the new file `path`, made 0600 (never one that is
// there already, nor through a link): an entry for this host's local connections and a wild
// one. `owner` (when given) takes the file over; only root can give it away.
bool WriteXAuthorityFile(const std::filesystem::path& path, int number, std::string_view cookie,
                         std::optional<XAuthorityOwner> owner, std::string* error);

// A fresh random cookie for display `number`, written as above; no copy stays in memory.
bool NewXAuthorityFile(const std::filesystem::path& path, int number, std::string* error);

// The cookie of display `number` in the file `path`; empty when it has none. The caller
// wipes it after use.
std::string ReadXCookie(const std::filesystem::path& path, int number);

// The display number of a DISPLAY value (":N", ":N.S", "host:N"); -1 when it names none.
int XDisplayNumber(std::string_view display);

// Wipes a cookie from memory.
void WipeXCookie(std::string* cookie);

}  // namespace kavu::platform
