/*
 * Works out the uid, gid, groups, home and profile that a user's processes run with. The host's
 * passwd database is used when the machine is configured as host, and the machine's account store
 * otherwise. When the store cannot be read but the machine's passwd file can, that file and its
 * group file are used instead. MakeProfileFolder then gives the profile folder to that identity
 * with mode 0700. NssWrapperEnvironment builds the entries that preload nss_wrapper and point it
 * at the same passwd and group files.
 */
#include "platform/accounts/account_identity.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/base/text.h"

#ifndef KAVU_LIBRARY_ARCHITECTURE
// With an empty value, only /usr/lib is searched for the wrapper library.
#define KAVU_LIBRARY_ARCHITECTURE ""
#endif

namespace kavu::platform {

namespace fs = std::filesystem;

namespace {

// A null error pointer is allowed; the text is then dropped.
void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::optional<AccountIdentity> HostIdentity(const Machine& machine, const UserAccount& account,
                                            std::string* error) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // An entry that does not fit in the 16 KiB buffer makes getpwnam_r fail and reads as no such
  // user.
  std::vector<char> buffer(16384);
  if (::getpwnam_r(account.name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    SetError(error, "no user " + account.name + " on this host");
    return std::nullopt;
  }
  // The home folder comes from the host, while the profile lies under the machine's profiles
  // directory.
  AccountIdentity identity{account.name, pw.pw_uid, pw.pw_gid,
                           {},           pw.pw_dir, machine.ProfilesDirectory() / account.name};
  if (pw.pw_shell != nullptr && *pw.pw_shell != '\0') identity.shell = pw.pw_shell;
  int count = 32;
  std::vector<gid_t> groups(count);
  // getgrouplist returns -1 and sets count to the number it needs; for example, 40 groups give
  // count 40, and the vector grows to 80.
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    // Growth stops once more than 65536 groups are needed.
    if (count > 65536) {
      SetError(error, "too many groups for " + account.name);
      return std::nullopt;
    }
    groups.resize(static_cast<size_t>(count) * 2);
    count = static_cast<int>(groups.size());
  }
  // Shrinks the vector to the number actually written.
  groups.resize(static_cast<size_t>(count));
  // The primary group comes first; other entries are skipped only when they repeat it.
  identity.groups.push_back(pw.pw_gid);
  for (gid_t g : groups) {
    if (g != pw.pw_gid) identity.groups.push_back(g);
  }
  return identity;
}

// The identity as the machine's passwd and group files name it: what a process of one of its
// users, which cannot read the account file, learns of an account.
std::optional<AccountIdentity> NamedIdentity(const Machine& machine, std::string_view user) {
  std::ifstream passwd(PasswdFileOf(machine));
  std::optional<AccountIdentity> identity;
  // Stops at the first line whose name matches case-insensitively, keeping the file's spelling of
  // the name.
  for (std::string line; !identity && std::getline(passwd, line);) {
    std::vector<std::string> f = Split(line, ':');
    if (f.size() < 7 || !EqualsNoCase(f[0], user)) continue;
    AccountIdentity found;
    found.name = f[0];
    try {
      found.uid = static_cast<uid_t>(std::stoul(f[2]));
      found.gid = static_cast<gid_t>(std::stoul(f[3]));
    } catch (...) {
      // A matching line with an unparsable uid or gid fails the whole lookup.
      return std::nullopt;
    }
    found.profile = machine.ProfilesDirectory() / found.name;
    // The file's home field is ignored; home is the machine's profile folder.
    found.home = found.profile;
    found.shell = f[6];
    found.groups = {found.gid};
    identity = std::move(found);
  }
  // The superuser's uid is never handed out.
  if (!identity || identity->uid == 0) return std::nullopt;
  std::ifstream group(GroupFileOf(machine));
  for (std::string line; std::getline(group, line);) {
    std::vector<std::string> f = Split(line, ':');
    if (f.size() < 4) continue;
    for (const std::string& member : Split(f[3], ',')) {
      if (!EqualsNoCase(member, identity->name)) continue;
      try {
        gid_t gid = static_cast<gid_t>(std::stoul(f[2]));
        // Skips gid 0 and repeats; a gid that does not parse is ignored.
        if (gid != 0 && std::find(identity->groups.begin(), identity->groups.end(), gid) ==
                            identity->groups.end())
          identity->groups.push_back(gid);
      } catch (...) {
      }
    }
  }
  return identity;
}

}  // namespace

ProcessIdentity ProcessIdentityOf(const AccountIdentity& identity) {
  return ProcessIdentity{identity.uid, identity.gid, identity.groups};
}

bool MakeProfileFolder(const AccountIdentity& identity, std::string* error) {
  const fs::path& folder = identity.profile;
  std::error_code ec;
  // Errors here are ignored; mkdir below reports a parent that could not be made.
  fs::create_directories(folder.parent_path(), ec);
  // A folder that already exists is accepted and checked below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    SetError(error, "cannot make " + folder.string() + ": " + std::strerror(errno));
    return false;
  }
  // Through a descriptor of the folder itself: a link put in its place is not followed.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "cannot open " + folder.string() + ": " + std::strerror(errno));
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // Ownership is changed only when running as root, and the folder is re-read to confirm it.
  if (ok && (st.st_uid != identity.uid || st.st_gid != identity.gid) && ::geteuid() == 0)
    ok = ::fchown(fd, identity.uid, identity.gid) == 0 && ::fstat(fd, &st) == 0;
  // For example, mode 0755 is replaced by 0700.
  if (ok && (st.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0;
  // When not root, a folder owned by someone else fails here.
  ok = ok && st.st_uid == identity.uid;
  ::close(fd);
  if (!ok) SetError(error, "cannot give " + folder.string() + " to " + identity.name);
  return ok;
}

fs::path PasswdFileOf(const Machine& machine) {
  return machine.DataDirectory("accounts") / "passwd";
}

fs::path GroupFileOf(const Machine& machine) { return machine.DataDirectory("accounts") / "group"; }

std::optional<AccountIdentity> IdentityOf(const Machine& machine, std::string_view user,
                                          std::string* error) {
  std::optional<AccountDatabase> db = AccountStore(machine).Read();
  // The files are used only when the store cannot be read, the machine is not the host and the
  // passwd file is readable.
  if (!db && !machine.config().host && ::access(PasswdFileOf(machine).c_str(), R_OK) == 0) {
    std::optional<AccountIdentity> named = NamedIdentity(machine, user);
    if (!named) SetError(error, "no user " + std::string(user) + " on " + machine.name());
    return named;
  }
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
  // Root accounts and machines without a users group get no identity.
  if (account->uid == 0 || !users_gid) {
    SetError(error, "user " + account->name + " has no identity of its own on " + machine.name());
    return std::nullopt;
  }
  fs::path profile = machine.ProfilesDirectory() / account->name;
  // Groups start with the account's own group and the users group.
  AccountIdentity identity{account->name, account->uid, account->gid, {account->gid, *users_gid},
                           profile,       profile};
  for (const std::string& name : db->GroupsOf(account->name)) {
    const LocalGroup* group = db->FindGroup(name);
    // Groups with gid 0 are skipped.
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
  // The architecture-specific path is tried first.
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
  // An empty list, unlike nullopt, means that the host needs no wrapper.
  if (machine.config().host) return std::vector<std::string>{};
  fs::path library = NssWrapperLibrary();
  if (library.empty()) return std::nullopt;
  std::string preload_entry = "LD_PRELOAD=" + library.string();
  // For example, a preload of "libx.so" gives "LD_PRELOAD=/usr/lib/libnss_wrapper.so:libx.so".
  if (!preload.empty()) preload_entry += ":" + std::string(preload);
  return std::vector<std::string>{preload_entry,
                                  "NSS_WRAPPER_PASSWD=" + PasswdFileOf(machine).string(),
                                  "NSS_WRAPPER_GROUP=" + GroupFileOf(machine).string()};
}

}  // namespace kavu::platform
