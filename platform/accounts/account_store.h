#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/password_hash.h"
#include "platform/machine/machine.h"

namespace kavu::platform {

// The well-known group of every user who has logged on (S-1-5-11), as local groups list it.
inline constexpr std::string_view kAuthenticatedUsers = "Authenticated Users";

// uid and gid 0 stand for "none": the account of a --host machine (the host's user of its name
// holds the ids) or of a file from before identities.
struct UserAccount {
  std::string name;
  std::string password_record;  // see HashPassword
  uint32_t uid = 0;
  uint32_t gid = 0;  // the account's own group, named as the account
};

struct LocalGroup {
  std::string name;
  std::vector<std::string> members;  // user names as added
  uint32_t gid = 0;
};

// Everything a machine's account file holds, in file order.
struct AccountDatabase {
  std::vector<UserAccount> users;
  std::vector<LocalGroup> groups;

  // Names compare without case.
  const UserAccount* FindUser(std::string_view name) const;
  const LocalGroup* FindGroup(std::string_view name) const;
  // The groups that list `user`, in file order.
  std::vector<std::string> GroupsOf(std::string_view user) const;
};

// The users and local groups of one machine, kept in <root>/accounts/accounts.conf (mode 0600,
// it holds the password records). Every change reads, changes and replaces the file under its
// lock, so that several processes may change it at once. Names keep the case they were created
// with and compare without case; users and groups share one set of names, in which
// kAuthenticatedUsers is taken. Operations return false with `error` set on failure; errors
// never hold a password.
//
// On an emulated machine every user and local group gets ids from the machine's range (the
// lowest free ones after the users group's; a user's uid and gid are one number), and each
// change rewrites the machine's passwd and group files (identity_files.h). On a --host machine
// a user must be a user of the host already.
class AccountStore {
 public:
  explicit AccountStore(std::filesystem::path file, int kdf_iterations = kDefaultKdfIterations);
  explicit AccountStore(const Machine& machine, int kdf_iterations = kDefaultKdfIterations);
  static std::filesystem::path FileOf(const Machine& machine);

  // nullopt when the file exists but cannot be read or parsed.
  std::optional<AccountDatabase> Read() const;

  bool AddUser(std::string_view name, std::string_view password, std::string* error = nullptr);
  bool SetPassword(std::string_view name, std::string_view password, std::string* error = nullptr);
  bool AddGroup(std::string_view name, std::string* error = nullptr);
  // The user must exist on this machine.
  bool AddMember(std::string_view group, std::string_view user, std::string* error = nullptr);
  // Lists a well-known group (kAuthenticatedUsers) as a member of a local group.
  bool AddWellKnownMember(std::string_view group, std::string_view well_known,
                          std::string* error = nullptr);

  // Whether `user` exists here and `password` is theirs. An unknown user costs the same key
  // derivation as a known one.
  bool CheckPassword(std::string_view user, std::string_view password) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  template <typename Change>
  bool Update(Change change, std::string* error);

  std::filesystem::path file_;
  int kdf_iterations_;
  std::optional<Machine> machine_;  // absent for a bare file: no identities then
};

}  // namespace kavu::platform
