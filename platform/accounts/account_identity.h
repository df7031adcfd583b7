#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/base/descriptors.h"
#include "platform/machine/machine.h"

namespace kavu::platform {

// The Unix identity that an account's processes run under.
struct AccountIdentity {
  std::string name;  // as the account was made (the name NSS answers for the uid)
  uid_t uid = 0;
  gid_t gid = 0;                  // the account's own group
  std::vector<gid_t> groups;      // every group it belongs to, `gid` first
  std::filesystem::path home;     // HOME: the profile on an emulated machine, the host's on --host
  std::filesystem::path profile;  // the machine's profile folder for the account
  std::string shell = "/bin/sh";  // SHELL
};

// The identity of `user` (without case) on `machine`. An emulated machine answers from its
// account file: the recorded uid and gid, the machine's users group and the gids of the local
// groups that list the user. A --host machine answers from the host's NSS for the account's
// name. nullopt with `error` set when there is no such account, or the account has no
// identity (an account file from before identities, or a host user that is gone).
std::optional<AccountIdentity> IdentityOf(const Machine& machine, std::string_view user,
                                          std::string* error = nullptr);

// What a program started as the account takes on.
ProcessIdentity ProcessIdentityOf(const AccountIdentity& identity);

// Makes the account's profile folder when it is missing and leaves it the account's own, 0700
// (a folder made by root is given to the account). False with `error` set when it cannot be
// made, is not a folder, or stays someone else's.
bool MakeProfileFolder(const AccountIdentity& identity, std::string* error);

// The machine's passwd and group files, which its session processes read through nss-wrapper.
// They sit in its accounts folder, readable by everyone; AccountStore rewrites them with every
// change to the accounts.
std::filesystem::path PasswdFileOf(const Machine& machine);
std::filesystem::path GroupFileOf(const Machine& machine);

// The environment entries that make a process of `machine` resolve names through its files:
// LD_PRELOAD of libnss_wrapper.so (before `preload`, a process's own LD_PRELOAD when it has
// one), NSS_WRAPPER_PASSWD and NSS_WRAPPER_GROUP. Empty on a --host machine, whose names the
// host knows. nullopt when the library is not installed.
std::optional<std::vector<std::string>> NssWrapperEnvironment(const Machine& machine,
                                                              std::string_view preload = "");

// Where libnss_wrapper.so is installed; empty when it is not.
std::filesystem::path NssWrapperLibrary();

}  // namespace kavu::platform
