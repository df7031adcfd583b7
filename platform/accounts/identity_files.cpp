/*
 * Builds passwd and group text from an account database and writes both files. Accounts with uid 0
 * and groups with gid 0 appear in neither file. Group member lists come out in account-file order,
 * not in the order the group names them.
 */
#include "platform/accounts/identity_files.h"

#include "platform/accounts/account_identity.h"
#include "platform/accounts/record_file.h"
#include "platform/base/text.h"

namespace kavu::platform {

namespace {

// Lists each account other than uid 0 that the group names, or that kAuthenticatedUsers covers.
// The break keeps an account that matches twice from appearing twice. Member names that match no
// account are dropped.
std::vector<std::string> MembersOf(const AccountDatabase& db, const LocalGroup& group) {
  std::vector<std::string> names;
  for (const UserAccount& u : db.users) {
    if (u.uid == 0) continue;
    for (const std::string& m : group.members) {
      if (EqualsNoCase(m, u.name) || EqualsNoCase(m, kAuthenticatedUsers)) {
        names.push_back(u.name);
        break;
      }
    }
  }
  return names;
}

}  // namespace

std::string PasswdText(const Machine& machine, const AccountDatabase& db) {
  std::string text;
  for (const UserAccount& u : db.users) {
    if (u.uid == 0) continue;
    // For example, account ann with uid 1001 and gid 1001, on a machine whose profiles directory
    // is /m/profiles, gives "ann:x:1001:1001:ann:/m/profiles/ann:/bin/sh".
    text += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) + ":" + u.name +
            ":" + (machine.ProfilesDirectory() / u.name).string() + ":/bin/sh\n";
  }
  return text;
}

std::string GroupText(const Machine& machine, const AccountDatabase& db) {
  std::optional<uint32_t> users_gid = machine.UsersGroupId();
  // Without a users group id the whole group text is empty, not only the users group line.
  if (!users_gid) return "";
  std::vector<std::string> everyone;
  for (const UserAccount& u : db.users) {
    if (u.uid != 0) everyone.push_back(u.name);
  }
  std::string text = std::string(kAuthenticatedUsers) + ":x:" + std::to_string(*users_gid) + ":" +
                     Join(everyone, ",") + "\n";
  for (const UserAccount& u : db.users) {
    if (u.uid != 0) text += u.name + ":x:" + std::to_string(u.gid) + ":\n";
  }
  for (const LocalGroup& g : db.groups) {
    if (g.gid != 0)
      text += g.name + ":x:" + std::to_string(g.gid) + ":" + Join(MembersOf(db, g), ",") + "\n";
  }
  return text;
}

// Passwd is written first. If that write fails, the group file is left as it was. If the group
// write fails, the new passwd file stays in place.
bool WriteIdentityFiles(const Machine& machine, const AccountDatabase& db, std::string* error) {
  return WriteFileAtomically(PasswdFileOf(machine), PasswdText(machine, db), 0644, error) &&
         WriteFileAtomically(GroupFileOf(machine), GroupText(machine, db), 0644, error);
}

}  // namespace kavu::platform
