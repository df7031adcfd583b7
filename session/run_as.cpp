#include "session/run_as.h"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/accounts/account_identity.h"
#include "platform/accounts/logon_user.h"
#include "platform/base/descriptors.h"
#include "platform/base/text.h"
#include "platform/protect/data_protection.h"
#include "platform/services/detached_process.h"
#include "platform/sessions/session_program.h"
#include "platform/termsrv/session_logon.h"

extern char** environ;

namespace kavu::session {

namespace fs = std::filesystem;

namespace {

// What names the one who runs a program; the handler's own values never reach the user's.
constexpr const char* kIdentityNames[] = {"HOME",       "USER",       "LOGNAME",   "USERNAME",
                                          "DOMAINNAME", "USERDOMAIN", "HOMEDRIVE", "HOMEPATH",
                                          "APPDATA",    "KAVU_USER"};

bool IsIdentityEntry(const std::string& entry) {
  std::string name = entry.substr(0, entry.find('='));
  for (const char* identity : kIdentityNames) {
    if (platform::EqualsNoCase(name, identity)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> UserEnvironment(const std::vector<std::string>& own,
                                         const std::string& user, const std::string& domain,
                                         const std::string& profile) {
  // A profile path of this system has no drive: HOMEDRIVE is empty and HOMEPATH all of it.
  std::vector<std::string> env = {"HOME=" + profile,
                                  "USER=" + user,
                                  "LOGNAME=" + user,
                                  "HOMEDRIVE=",
                                  "HOMEPATH=" + (profile.empty() ? std::string("/") : profile),
                                  "USERNAME=" + user,
                                  "DOMAINNAME=" + domain};
  if (!profile.empty()) env.insert(env.begin() + 5, "APPDATA=" + profile + "/Application Data");
  std::vector<std::string> seen;
  for (const std::string& entry : own) {
    if (IsIdentityEntry(entry)) continue;
    std::string name = entry.substr(0, entry.find('='));
    bool duplicate = false;
    for (const std::string& s : seen) duplicate = duplicate || s == name;
    if (duplicate) continue;
    seen.push_back(name);
    env.push_back(entry);
  }
  return env;
}

bool RunAs(const platform::Machine& machine, const std::string& user, const std::string& domain,
           std::string password, const std::string& command_line, const std::string& directory) {
  if (user.empty()) return false;
  std::string error;
  std::optional<platform::AccountIdentity> named = platform::IdentityOf(machine, user, &error);
  // A handler that runs as the named user already holds that user's rights, and cannot read
  // the machine's password records: the program runs as itself. Anyone else checks the
  // password first (root then starts the program as the user).
  const bool self = geteuid() != 0 && named && named->uid == geteuid();
  if (self) platform::WipeString(password);
  if (!self && !platform::LogonUser(machine, user, domain, std::move(password))) return false;
  // Loading the profile makes its folder when it is missing.
  std::optional<platform::AccountIdentity> identity =
      platform::SessionUserIdentity(machine, user, &error);
  if (!identity) return false;
  fs::path profile = identity->profile;
  std::error_code ec;
  std::optional<std::vector<std::string>> argv =
      platform::ResolveCommandLine(machine, command_line, &error);
  if (!argv) return false;
  std::vector<std::string> own;
  for (char** e = environ; *e != nullptr; ++e) own.emplace_back(*e);
  platform::DetachedLaunch launch;
  launch.argv = std::move(*argv);
  launch.env =
      UserEnvironment(own, user, domain, fs::is_directory(profile, ec) ? profile.string() : "");
  launch.identity = platform::ProcessIdentityOf(*identity);
  // Without a folder of its own the program starts in the handler's.
  launch.cwd = fs::current_path(ec);
  if (!directory.empty()) {
    fs::path dir = machine.MapPath(directory, machine.SystemDirectory());
    if (fs::is_directory(dir, ec)) launch.cwd = dir;
  }
  return platform::SpawnDetached(launch, &error) > 0;
}

}  // namespace kavu::session
