#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::platform {

// What the group and controller lookups need of the system's account administration. Every
// call answers nullopt where the system would fail (unknown user, unreachable computer,
// unreadable domain) and never throws.
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;

  // This computer's name.
  virtual std::string ComputerName() const = 0;
  // The controller of this computer's domain, "\\" and its name; nullopt outside a domain or
  // when the domain cannot be read.
  virtual std::optional<std::string> PrimaryDomainController() const = 0;
  // The controller of the named domain, "\\" and its name.
  virtual std::optional<std::string> DomainControllerOf(std::string_view domain) const = 0;
  // The local groups of `computer` (a name, with or without "\\") that hold `user`, in the
  // computer's order.
  virtual std::optional<std::vector<std::string>> LocalGroupsOf(std::string_view computer,
                                                                std::string_view user) const = 0;
  // The global groups of `domain` that hold `user`, asked of the domain's `controller`.
  virtual std::optional<std::vector<std::string>> GlobalGroupsOf(std::string_view controller,
                                                                 std::string_view domain,
                                                                 std::string_view user) const = 0;
};

}  // namespace kavu::platform
