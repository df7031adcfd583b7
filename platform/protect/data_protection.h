#pragma once

#include <string>
#include <string_view>

#include "platform/machine/machine.h"

namespace kavu::platform {

// Whose key seals a secret: the machine's (its administrator only); the machine's client key,
// which every user of the machine reads (for the client settings each user's client opens); or
// one user's, kept in that user's profile and used by processes running as that user.
enum class ProtectScope { kMachine, kClient, kUser };

enum class ProtectResult {
  kOk,
  kAccessDenied,  // the caller does not administer the machine, or the key file is not safe
  kNotSealed,     // the text does not carry the sealed marker
  kDamaged,       // the sealed text is malformed or fails authentication (wrong key, changed)
  kKeyFailed,     // the key file cannot be made or read
};

// Seals and opens short secrets with AES-256-GCM under a key of the scope. The machine's key is
// 32 random bytes in the file `protect.key` of the system directory, made on first use, mode
// 0600 and owned by the machine's administrator. The client key is `protect-client.key` beside
// it, made by the administrator once, mode 0640 in the group of the machine's root (the
// machine's users) and closed to everyone else. A user's key is the same kind of file in the
// user's profile folder, owned by the process's user (or root). Sealed text is kSealedMarker
// followed by the base64 of nonce (12 bytes), cipher text and tag (16 bytes); the scope is
// authenticated with it, so a secret sealed for one scope never opens under another.
class DataProtection {
 public:
  static constexpr std::string_view kSealedMarker = "kavu-protected:1:";

  // For kUser, `user` names the profile; empty is the calling user (CallingUserName).
  explicit DataProtection(const Machine& machine, ProtectScope scope = ProtectScope::kMachine,
                          std::string user = "");

  ProtectResult Seal(std::string_view plain, std::string* sealed) const;
  // `plain` is cleared first; it holds the secret only on kOk.
  ProtectResult Open(std::string_view sealed, std::string* plain) const;

  static bool IsSealed(std::string_view text) { return text.starts_with(kSealedMarker); }
  static std::string Describe(ProtectResult result);

  std::filesystem::path KeyFile() const;

 private:
  const Machine& machine_;
  ProtectScope scope_;
  std::string user_;
};

// The machine account a process acts for: KAVU_USER when set, else the Unix user.
std::string CallingUserName();

// Overwrites a secret's bytes before they are released.
void WipeString(std::string& secret);

}  // namespace kavu::platform
