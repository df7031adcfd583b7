#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/user_directory.h"
#include "platform/base/text.h"

namespace kavu::testing {

// A directory from tables. Keys compare without case; an absent entry answers nullopt, as a
// failed lookup would. Records the computers asked for local groups.
class FakeUserDirectory final : public platform::UserDirectory {
 public:
  std::string computer = "TS1";
  std::optional<std::string> primary_controller;
  std::map<std::string, std::string> controllers;  // DOMAIN -> "\\DC"
  // "COMPUTER\USER" -> local groups; "DOMAIN\USER" -> global groups
  std::map<std::string, std::vector<std::string>> local_groups;
  std::map<std::string, std::vector<std::string>> global_groups;
  mutable std::vector<std::string> local_asked;

  std::string ComputerName() const override { return computer; }
  std::optional<std::string> PrimaryDomainController() const override { return primary_controller; }
  std::optional<std::string> DomainControllerOf(std::string_view domain) const override {
    return Find(controllers, domain);
  }
  std::optional<std::vector<std::string>> LocalGroupsOf(std::string_view computer_name,
                                                        std::string_view user) const override {
    while (!computer_name.empty() && computer_name.front() == '\\') computer_name.remove_prefix(1);
    local_asked.emplace_back(computer_name);
    return Find(local_groups, std::string(computer_name) + "\\" + std::string(user));
  }
  std::optional<std::vector<std::string>> GlobalGroupsOf(std::string_view, std::string_view domain,
                                                         std::string_view user) const override {
    return Find(global_groups, std::string(domain) + "\\" + std::string(user));
  }

 private:
  template <typename V>
  static std::optional<V> Find(const std::map<std::string, V>& table, std::string_view key) {
    for (const auto& [k, v] : table) {
      if (platform::EqualsNoCase(k, key)) return v;
    }
    return std::nullopt;
  }
};

}  // namespace kavu::testing
