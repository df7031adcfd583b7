#include "logon/seamless_launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/base/child_wait.h"
#include "platform/base/descriptors.h"
#include "platform/desktop/child_process.h"
#include "platform/machine/path_map.h"
#include "platform/protect/data_protection.h"
#include "platform/sessions/session_program.h"
#include "shared/credential_handoff.h"

namespace kavu::logon {

std::filesystem::path LurraPath(const platform::Machine& machine, platform::Registry& registry) {
  std::optional<std::string> set = platform::ReadRegString(
      registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey, kLurraPathValue);
  if (set && std::filesystem::path(*set).is_absolute()) return *set;
  return platform::MatchComponent(machine.SystemDirectory(), "lurra");
}

pid_t StartSeamlessHandler(const LurraStart& start, std::string_view user, std::string_view domain,
                           std::string_view password, std::string* error) {
  std::string plain;
  plain.reserve(user.size() + domain.size() + password.size() + 2);
  plain.append(user).append("|").append(domain).append("|").append(password);
  SealedCredentials sealed = ScrambleCredentials(plain);
  platform::WipeString(plain);

  int key_pipe[2];
  if (::pipe2(key_pipe, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return -1;
  }
  // 32 bytes always fit a pipe's buffer: the key waits there until the handler reads it.
  bool written = platform::WriteFully(key_pipe[1], sealed.key.data(), sealed.key.size());
  ::close(key_pipe[1]);
  if (!written) {
    ::close(key_pipe[0]);
    *error = "the key could not be handed over";
    return -1;
  }
  platform::ChildLaunch launch;
  launch.argv = {start.program.string(), sealed.argument};
  launch.env = start.environment;
  launch.pass_fd = key_pipe[0];
  launch.identity = start.identity;
  pid_t pid = platform::SpawnChild(launch, error);
  ::close(key_pipe[0]);
  return pid;
}

pid_t SeamlessLauncher::LaunchSeamlessHandler(std::string_view user, std::string_view domain,
                                              std::string_view password, int32_t session) {
  LurraStart start;
  start.program = program_;
  std::string error;
  pid_t pid = -1;
  std::optional<platform::AccountIdentity> identity =
      platform::SessionUserIdentity(machine_, std::string(user), &error);
  if (identity) {
    start.identity = platform::ProcessIdentityOf(*identity);
    // Winlogon's own folders are not the user's.
    for (const std::string& e : platform::EnvironmentWith(platform::SessionUserEnvironment(
             machine_, static_cast<uint32_t>(session), "", *identity, std::string(domain)))) {
      if (!e.starts_with("XDG_RUNTIME_DIR=")) start.environment.push_back(e);
    }
    pid = StartSeamlessHandler(start, user, domain, password, &error);
  }
  if (pid < 0) {
    winlogon_.MessageBox("Failed to start LURRA.EXE", "Warning",
                         WLX_MB_CANCEL | WLX_MB_ICONWARNING);
    log_.WriteDebugLine("Failed to start desktop LURRA.EXE process - " + error);
    return -1;
  }
  log_.WriteDebugLine("Desktop started for session " + std::to_string(session) + " on PID " +
                      std::to_string(pid));
  std::thread([pid] { platform::WaitForChild(pid); }).detach();
  return pid;
}

}  // namespace kavu::logon
