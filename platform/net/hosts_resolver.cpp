/*
 * Turns a name into numeric address text in up to three steps. Text that already parses as an
 * address comes back as it is. Otherwise the hosts file is scanned, and then getaddrinfo is asked
 * when use_system_ is set. The file is opened anew on each lookup, and nothing is cached between
 * calls.
 */
#include "platform/net/hosts_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "platform/base/text.h"
#include "platform/net/socket_address.h"

namespace kavu::platform {

bool IsNumericAddress(std::string_view text) { return MakeSocketAddress(text, 0).has_value(); }

HostsResolver::HostsResolver(std::filesystem::path hosts_file, bool use_system)
    : hosts_file_(std::move(hosts_file)), use_system_(use_system) {}

std::optional<std::string> HostsResolver::LookUpHostsFile(std::string_view name) const {
  // A file that cannot be opened makes the first getline fail, so the result is nullopt.
  std::ifstream in(hosts_file_);
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string entry_name, address;
    if (!(fields >> entry_name >> address)) continue;
    // A line that reached here yielded two fields, so entry_name is not empty and indexing its
    // first character is in range.
    if (entry_name[0] == '#') continue;
    if (EqualsNoCase(entry_name, name) && IsNumericAddress(address)) found = address;
  }
  return found;
}

std::optional<std::string> HostsResolver::Resolve(std::string_view name) const {
  std::string_view trimmed = Trim(name);
  if (trimmed.empty()) return std::nullopt;
  if (IsNumericAddress(trimmed)) return std::string(trimmed);
  if (auto found = LookUpHostsFile(trimmed)) return found;
  if (!use_system_) return std::nullopt;
  return ResolveWithSystem(trimmed);
}

std::optional<std::string> ResolveWithSystem(std::string_view name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // getaddrinfo needs a terminated string, hence the copy; any nonzero return is treated as an
  // unknown name.
  if (getaddrinfo(std::string(name).c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  std::optional<std::string> v4, v6;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && !v4) v4 = AddressText(a->ai_addr);
    if (a->ai_family == AF_INET6 && !v6) v6 = AddressText(a->ai_addr);
  }
  freeaddrinfo(list);
  // The first IPv4 answer wins over any IPv6 one; v6 is used only when the list held no AF_INET
  // entry.
  return v4 ? v4 : v6;
}

}  // namespace kavu::platform
