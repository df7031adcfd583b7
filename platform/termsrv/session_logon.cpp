/*
 * Starts a session's program for a user. DirectLogon checks the credentials through LogonUser and
 * spawns the program detached, with an environment built from scratch. ResolveCommandLine maps the
 * first word of a command line to an executable path. SessionWorkingDirectory chooses a starting
 * folder, falling back from the requested one to the user's profile folder and then to the system
 * directory.
 */
#include "platform/termsrv/session_logon.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/accounts/logon_user.h"
#include "platform/machine/path_map.h"
#include "platform/services/detached_process.h"
#include "platform/sessions/session_processes.h"
#include "platform/termsrv/client_info.h"

namespace kavu::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramFolders[] = {"/usr/local/bin", "/usr/bin", "/bin"};
constexpr char kProgramPath[] = "/usr/local/bin:/usr/bin:/bin";

}  // namespace

bool DirectLogon::LogOn(const std::string& user, const std::string& domain, std::string password) {
  return LogonUser(machine_, user, domain, std::move(password));
}

pid_t DirectLogon::StartProgram(const SessionLaunch& launch, std::string* error) {
  DetachedLaunch d;
  d.argv = launch.argv;
  d.cwd = launch.working_directory;
  // For session 3 the output goes to session-3.out in the data directory's sessions folder. A
  // failure to create that folder is ignored here.
  d.output = machine_.DataDirectory("sessions") /
             ("session-" + std::to_string(launch.session_id) + ".out");
  std::error_code ec;
  fs::create_directories(d.output.parent_path(), ec);
  // Nothing else is inherited from the server's environment. Of its variables, only the four named
  // below are copied, and only when they are set.
  d.env = {machine_.RootEnvironmentEntry(),
           std::string(kSessionEnvironmentName) + "=" + std::to_string(launch.session_id),
           "DISPLAY=" + launch.display,
           "PATH=" + std::string(kProgramPath),
           "HOME=" + (machine_.ProfilesDirectory() / launch.user).string(),
           "USER=" + launch.user,
           "LOGNAME=" + launch.user,
           "USERDOMAIN=" + launch.domain};
  for (const char* name : {"LANG", "LC_ALL", "TZ", "KAVU_DEBUG"}) {
    if (const char* value = std::getenv(name)) d.env.push_back(std::string(name) + "=" + value);
  }
  return SpawnDetached(d, error);
}

std::optional<std::vector<std::string>> ResolveCommandLine(const Machine& machine,
                                                           const std::string& command_line,
                                                           std::string* error) {
  std::vector<std::string> argv = SplitCommandLine(command_line);
  if (argv.empty()) {
    *error = "no program";
    return std::nullopt;
  }
  const std::string& program = argv[0];
  fs::path path;
  // A Windows absolute path is mapped onto the machine. A bare name is searched in the three
  // folders, in order. A relative path containing a separator leaves path empty and is rejected
  // below.
  if (IsAbsoluteWindowsPath(program)) {
    path = machine.MapPath(program, machine.SystemDirectory());
  } else if (program.find_first_of("/\\") == std::string::npos) {
    for (const char* folder : kProgramFolders) {
      fs::path candidate = fs::path(folder) / program;
      if (access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
    }
  }
  // This check also covers mapped paths, which were not tested for execute permission above.
  if (path.empty() || access(path.c_str(), X_OK) != 0) {
    *error = "no program " + program;
    return std::nullopt;
  }
  // Only argv[0] is replaced; the arguments stay as SplitCommandLine produced them.
  argv[0] = path.string();
  return argv;
}

fs::path SessionWorkingDirectory(const Machine& machine, const std::string& user,
                                 const std::string& requested) {
  std::error_code ec;
  if (!requested.empty()) {
    // A requested folder that does not map to an existing directory falls back to the profile.
    fs::path dir = machine.MapPath(requested, machine.SystemDirectory());
    if (fs::is_directory(dir, ec)) return dir;
  }
  fs::path profile = machine.ProfilesDirectory() / user;
  fs::create_directories(profile, ec);
  // The profile folder is created if needed. If it still is not a directory, the system directory
  // is returned.
  return fs::is_directory(profile, ec) ? profile : machine.SystemDirectory();
}

}  // namespace kavu::platform
