#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"

namespace kavu::platform {

struct GlobalGroup {
  std::string name;
  std::vector<std::string> members;  // user names, accounts of the controller
};

// One domain file: its name, the machine name of its controller, its global groups.
struct DomainRecord {
  std::string name;
  std::string controller;
  std::vector<GlobalGroup> groups;

  const GlobalGroup* FindGroup(std::string_view name) const;
  // The global groups that list `user` (without case), in file order.
  std::vector<std::string> GroupsOf(std::string_view user) const;
};

// The domains shared by the machines beside each other: <parent of the roots>/domains/
// <DOMAIN>.conf, the file named by the upper-cased domain name so that any case finds it.
// A machine belongs to the domain its machine.conf names. Changes are made under the file's
// lock and replace the file atomically. The accounts of a domain are those of its controller.
class DomainStore {
 public:
  explicit DomainStore(std::filesystem::path directory) : directory_(std::move(directory)) {}
  explicit DomainStore(const Machine& machine) : DomainStore(DirectoryOf(machine)) {}
  static std::filesystem::path DirectoryOf(const Machine& machine);

  std::filesystem::path FileOf(std::string_view domain) const;

  // nullopt when the domain is unknown, its file unreadable or malformed, or the name invalid.
  std::optional<DomainRecord> Read(std::string_view domain) const;

  bool Create(std::string_view domain, std::string_view controller, std::string* error = nullptr);
  bool AddGroup(std::string_view domain, std::string_view group, std::string* error = nullptr);
  // Membership is by user name; the caller checks that the controller has the account.
  bool AddMember(std::string_view domain, std::string_view group, std::string_view user,
                 std::string* error = nullptr);

  // Every readable domain, by file name order.
  std::vector<DomainRecord> List() const;

 private:
  template <typename Change>
  bool Update(std::string_view domain, Change change, std::string* error);

  std::filesystem::path directory_;
};

}  // namespace kavu::platform
