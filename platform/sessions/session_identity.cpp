/*
 * Maps the uids of processes to the accounts of an emulated machine. It gives the uid a user's
 * session runs under and decides whether a uid administers the machine. Account names come from
 * the machine's account store, or else from the host's password database, and group membership is
 * checked only for names the store knows.
 */
#include "platform/sessions/session_identity.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/account_identity.h"
#include "platform/accounts/account_store.h"
#include "platform/base/text.h"

namespace kavu::platform {

namespace {

// Compared case-insensitively with each group of the account.
constexpr std::string_view kAdministrators = "Administrators";

// The name of the host's user `uid`.
bool HostUserName(uid_t uid, std::string* name) {
  // A password record that does not fit in this buffer makes getpwuid_r fail with ERANGE, so the
  // name is reported as not found.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  *name = pw.pw_name;
  return true;
}

// The account whose processes run as `uid`: the one of an emulated machine it was given to,
// else the host's user of that uid.
bool AccountNameOf(const Machine& machine, const AccountDatabase& accounts, uid_t uid,
                   std::string* name) {
  for (const UserAccount& user : accounts.users) {
    // On a host machine, and for uid 0, no stored account is taken and the host's user name is
    // used instead.
    if (!machine.config().host && user.uid != 0 && user.uid == uid) {
      *name = user.name;
      return true;
    }
  }
  return HostUserName(uid, name);
}

}  // namespace

uid_t SessionUserUid(const Machine& machine, std::string_view user, std::string_view) {
  const uid_t server = geteuid();
  // A server that is not root, or an empty user name, keeps the server's own uid; the domain plays
  // no part.
  if (server != 0 || user.empty()) return server;
  std::optional<AccountIdentity> identity = IdentityOf(machine, user);
  return identity ? identity->uid : server;
}

bool IsMachineAdministrator(const Machine& machine, uid_t uid) {
  if (uid == 0) return true;
  struct stat st {};
  // The owner of the machine's root folder counts as an administrator without any account check.
  if (stat(machine.root().c_str(), &st) == 0 && st.st_uid == uid) return true;
  std::optional<AccountDatabase> accounts = AccountStore(machine).Read();
  std::string name;
  // A name found through the host's password database must still be an account in the store before
  // its groups are read.
  if (!accounts || !AccountNameOf(machine, *accounts, uid, &name) ||
      accounts->FindUser(name) == nullptr)
    return false;
  for (const std::string& group : accounts->GroupsOf(name)) {
    if (EqualsNoCase(group, kAdministrators)) return true;
  }
  return false;
}

}  // namespace kavu::platform
