#include "platform/accounts/account_identity.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>

#include "platform/base/text.h"

#ifndef KAVU_LIBRARY_ARCHITECTURE
#define KAVU_LIBRARY_ARCHITECTURE ""
#endif

namespace kavu::platform {

namespace fs = std::filesystem;

namespace {

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::optional<AccountIdentity> HostIdentity(const Machine& machine, const UserAccount& account,
                                            std::string* error) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(account.name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    SetError(error, "no user " + account.name + " on this host");
    return std::nullopt;
  }
  AccountIdentity identity{account.name, pw.pw_uid, pw.pw_gid, {}, pw.pw_dir,
                           machine.ProfilesDirectory() / account.name};
  int count = 32;
  std::vector<gid_t> groups(count);
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    if (count > 65536) {
      SetError(error, "too many groups for " + account.name);
      return std::nullopt;
    }
    groups.resize(static_cast<size_t>(count) * 2);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  identity.groups.push_back(pw.pw_gid);
  for (gid_t g : groups) {
    if (g != pw.pw_gid) identity.groups.push_back(g);
  }
  return identity;
}

}  // namespace

fs::path PasswdFileOf(const Machine& machine) {
  return machine.DataDirectory("accounts") / "passwd";
}

fs::path GroupFileOf(const Machine& machine) { return machine.DataDirectory("accounts") / "group"; }

std::optional<AccountIdentity> IdentityOf(const Machine& machine, std::string_view user,
                                          std::string* error) {
  std::optional<AccountDatabase> db = AccountStore(machine).Read();
  if (!db) {
    SetError(error, "cannot read the accounts of " + machine.name());
    return std::nullopt;
  }
  const UserAccount* account = db->FindUser(user);
  if (account == nullptr) {
    SetError(error, "no user " + std::string(user) + " on " + machine.name());
    return std::nullopt;
  }
  if (machine.config().host) return HostIdentity(machine, *account, error);
  std::optional<uint32_t> users_gid = machine.UsersGroupId();
  if (account->uid == 0 || !users_gid) {
    SetError(error, "user " + account->name + " has no identity of its own on " + machine.name());
    return std::nullopt;
  }
  fs::path profile = machine.ProfilesDirectory() / account->name;
  AccountIdentity identity{account->name, account->uid, account->gid, {account->gid, *users_gid},
                           profile, profile};
  for (const std::string& name : db->GroupsOf(account->name)) {
    const LocalGroup* group = db->FindGroup(name);
    if (group != nullptr && group->gid != 0) identity.groups.push_back(group->gid);
  }
  // A group that lists kAuthenticatedUsers holds every account.
  for (const LocalGroup& group : db->groups) {
    bool listed = std::any_of(group.members.begin(), group.members.end(), [](const std::string& m) {
      return EqualsNoCase(m, kAuthenticatedUsers);
    });
    if (listed && group.gid != 0 &&
        std::find(identity.groups.begin(), identity.groups.end(), group.gid) ==
            identity.groups.end()) {
      identity.groups.push_back(group.gid);
    }
  }
  return identity;
}

fs::path NssWrapperLibrary() {
  std::vector<fs::path> places;
  if (*KAVU_LIBRARY_ARCHITECTURE != '\0')
    places.push_back(fs::path("/usr/lib") / KAVU_LIBRARY_ARCHITECTURE / "libnss_wrapper.so");
  places.push_back("/usr/lib/libnss_wrapper.so");
  for (const fs::path& p : places) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return {};
}

std::optional<std::vector<std::string>> NssWrapperEnvironment(const Machine& machine,
                                                              std::string_view preload) {
  if (machine.config().host) return std::vector<std::string>{};
  fs::path library = NssWrapperLibrary();
  if (library.empty()) return std::nullopt;
  std::string preload_entry = "LD_PRELOAD=" + library.string();
  if (!preload.empty()) preload_entry += ":" + std::string(preload);
  return std::vector<std::string>{preload_entry,
                                  "NSS_WRAPPER_PASSWD=" + PasswdFileOf(machine).string(),
                                  "NSS_WRAPPER_GROUP=" + GroupFileOf(machine).string()};
}

}  // namespace kavu::platform
