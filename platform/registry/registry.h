#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::platform {

// Win32 result codes, as the registry functions return them.
using RegResult = long;
inline constexpr RegResult kErrorSuccess = 0;
inline constexpr RegResult kErrorFileNotFound = 2;
inline constexpr RegResult kErrorAccessDenied = 5;
inline constexpr RegResult kErrorNotReady = 21;
inline constexpr RegResult kErrorInvalidParameter = 87;
inline constexpr RegResult kErrorMoreData = 234;
inline constexpr RegResult kErrorNoMoreItems = 259;
inline constexpr RegResult kErrorKeyDeleted = 1018;
inline constexpr RegResult kErrorBadDb = 1009;  // ERROR_BADDB: the hive cannot be read
inline constexpr RegResult kErrorBusy = 170;

enum class Hive { kLocalMachine, kCurrentUser, kClassesRoot, kPerformanceData };

enum class RegType : uint32_t {
  kNone = 0,
  kSz = 1,
  kExpandSz = 2,
  kBinary = 3,
  kDword = 4,
  kMultiSz = 7,
};

// A value's type and raw bytes. Strings are stored without their terminating NUL; a
// REG_MULTI_SZ holds each string followed by NUL and one more NUL at the end.
struct RegValue {
  RegType type = RegType::kNone;
  std::vector<uint8_t> data;

  static RegValue Sz(std::string_view text);
  static RegValue Dword(uint32_t value);
  static RegValue MultiSz(const std::vector<std::string>& strings);
  static RegValue Binary(std::vector<uint8_t> bytes);

  // The text of a REG_SZ or REG_EXPAND_SZ (up to a NUL); nullopt for other types.
  std::optional<std::string> AsString() const;
  std::optional<uint32_t> AsDword() const;
  // The strings of a REG_MULTI_SZ up to the first empty one; nullopt for other types.
  std::optional<std::vector<std::string>> AsMultiSz() const;

  bool operator==(const RegValue&) const = default;
};

// The registry of one machine. Key paths are "\"-separated below a hive ("SOFTWARE\A\B");
// empty components are ignored. Key and value names compare without regard to case and keep
// the case in which they were created. A value name is data: it may hold any character.
// The empty value name is the key's default value.
class Registry {
 public:
  virtual ~Registry() = default;

  // kErrorSuccess when the key exists, kErrorFileNotFound otherwise.
  virtual RegResult OpenKey(Hive hive, std::string_view key) = 0;
  // Creates the key and any missing parents; succeeds when it exists already.
  virtual RegResult CreateKey(Hive hive, std::string_view key) = 0;
  // Deletes a key without subkeys (kErrorAccessDenied when it has some, as Windows does).
  virtual RegResult DeleteKey(Hive hive, std::string_view key) = 0;
  // Deletes a key with all its subkeys and values.
  virtual RegResult DeleteTree(Hive hive, std::string_view key) = 0;

  // Reads a value; `out` may be null to ask only whether it exists.
  virtual RegResult QueryValue(Hive hive, std::string_view key, std::string_view name,
                               RegValue* out) = 0;
  // Writes a value into an existing key (kErrorFileNotFound when the key is missing).
  virtual RegResult SetValue(Hive hive, std::string_view key, std::string_view name,
                             const RegValue& value) = 0;
  virtual RegResult DeleteValue(Hive hive, std::string_view key, std::string_view name) = 0;
  // Reads a value and deletes it, so that of two callers only one gets it. Registries that
  // share their store between processes do both in one transaction.
  virtual RegResult TakeValue(Hive hive, std::string_view key, std::string_view name,
                              RegValue* out) {
    RegResult r = QueryValue(hive, key, name, out);
    return r == kErrorSuccess ? DeleteValue(hive, key, name) : r;
  }

  // Names of the direct subkeys and of the values of a key, in the case they were made.
  virtual RegResult EnumKeys(Hive hive, std::string_view key, std::vector<std::string>* out) = 0;
  virtual RegResult EnumValues(Hive hive, std::string_view key, std::vector<std::string>* out) = 0;
};

// Reads a string value; nullopt when the key or value is missing or not a string.
std::optional<std::string> ReadRegString(Registry& reg, Hive hive, std::string_view key,
                                         std::string_view name);
// Creates the key when needed and writes a REG_SZ.
RegResult WriteRegString(Registry& reg, Hive hive, std::string_view key, std::string_view name,
                         std::string_view value);
std::optional<uint32_t> ReadRegDword(Registry& reg, Hive hive, std::string_view key,
                                     std::string_view name);
RegResult WriteRegDword(Registry& reg, Hive hive, std::string_view key, std::string_view name,
                        uint32_t value);

// Keys the suite and its platform share.
inline constexpr std::string_view kLocalParamsKey = "SOFTWARE\\Brennholt\\Kavu\\LocalParams";
inline constexpr std::string_view kClientKey = "SOFTWARE\\Brennholt\\Kavu\\Client";
inline constexpr std::string_view kComputerNameKey =
    "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
inline constexpr std::string_view kEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr std::string_view kPerflibKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
inline constexpr std::string_view kPerflibEnglishKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\009";

}  // namespace kavu::platform
