#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/resolver.h"

namespace kavu::platform {

// Looks a name up in the hosts file beside the machine roots (Machine::HostsFile(), lines of
// "name address", names compared without case, the last line for a name wins), then asks the
// system resolver (IPv4 answers first). The file is read on every call, so that machines
// created by other processes are seen at once.
class HostsResolver final : public Resolver {
 public:
  explicit HostsResolver(std::filesystem::path hosts_file, bool use_system = true);
  std::optional<std::string> Resolve(std::string_view name) const override;

  // Only the hosts file.
  std::optional<std::string> LookUpHostsFile(std::string_view name) const;

 private:
  std::filesystem::path hosts_file_;
  bool use_system_;
};

// The system resolver alone (getaddrinfo).
std::optional<std::string> ResolveWithSystem(std::string_view name);

// True when `text` is a numeric IPv4 or IPv6 address.
bool IsNumericAddress(std::string_view text);

}  // namespace kavu::platform
