/*
 * Checks user, group and domain names character by character; user and group names share one rule
 * and differ only in their length cap.
 */
#include "platform/accounts/account_names.h"

#include <string>

namespace kavu::platform {
namespace {

bool IsValidAccountName(std::string_view name, size_t max_size) {
  if (name.empty() || name.size() > max_size) return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  // Rejects names made of dots alone, such as "." or "..", because no character other than a dot
  // is found.
  if (name.find_first_not_of('.') == std::string_view::npos) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Bytes 0 to 31 and 127 are control characters, tab included; bytes from 128 up pass, since
    // the unsigned char keeps them above 127.
    if (u < 32 || u == 127) return false;
    if (std::string_view("\"/\\[]:;|=,+*?<>@").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool IsValidUserName(std::string_view name) { return IsValidAccountName(name, 20); }
bool IsValidGroupName(std::string_view name) { return IsValidAccountName(name, 256); }

bool IsValidDomainName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kavu::platform
