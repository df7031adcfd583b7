#include "platform/sessions/session_identity.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/base/text.h"

namespace kavu::platform {

namespace {

constexpr std::string_view kAdministrators = "Administrators";

// The uid of the host's user `name`, and the name of the host's user `uid`.
std::optional<uid_t> HostUid(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return pw.pw_uid;
}

bool HostUserName(uid_t uid, std::string* name) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  *name = pw.pw_name;
  return true;
}

}  // namespace

uid_t SessionUserUid(const Machine&, std::string_view user, std::string_view) {
  const uid_t server = geteuid();
  if (server != 0 || user.empty()) return server;
  return HostUid(std::string(user)).value_or(server);
}

bool IsMachineAdministrator(const Machine& machine, uid_t uid) {
  if (uid == 0) return true;
  struct stat st {};
  if (stat(machine.root().c_str(), &st) == 0 && st.st_uid == uid) return true;
  std::string name;
  if (!HostUserName(uid, &name)) return false;
  std::optional<AccountDatabase> accounts = AccountStore(machine).Read();
  if (!accounts || accounts->FindUser(name) == nullptr) return false;
  for (const std::string& group : accounts->GroupsOf(name)) {
    if (EqualsNoCase(group, kAdministrators)) return true;
  }
  return false;
}

}  // namespace kavu::platform
