/*
 * Helpers that give a test its terminal server: a loopback address, a running kavu-termsrv that
 * inherits the machine's root environment, and the Xauthority file for one of a session's
 * desktops.
 */
#include "tests/support/terminal_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/desktop/x_authority.h"
#include "platform/perfdata/proc_processes.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "tests/support/temp_machine.h"

namespace kavu::testing {

std::string UniqueServerAddress() {
  static std::atomic<int> counter{0};
  const int pid = static_cast<int>(getpid());
  return "127." + std::to_string(100 + pid % 150) + "." + std::to_string((pid / 150) % 250) + "." +
         std::to_string(1 + counter++ % 250);
}

void StartTerminalServer(const platform::Machine& machine, std::unique_ptr<ChildProcess>* server,
                         const std::string& output, const std::vector<std::string>& options,
                         const std::vector<std::string>& environment) {
  std::vector<std::string> args = {ProgramPath("kavu-termsrv").string(), "--run"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<std::string> env = {machine.RootEnvironmentEntry()};
  env.insert(env.end(), environment.begin(), environment.end());
  *server = std::make_unique<ChildProcess>(args, env, "", output);
  // A failed assertion returns only from this function, so the caller must check for a fatal
  // failure.
  ASSERT_TRUE(WaitUntilListening(machine.address(), 3389))
      << "kavu-termsrv does not listen on " << machine.address();
}

std::filesystem::path SessionDisplayAuthority(const platform::Machine& machine, uint32_t id,
                                              const std::string& display) {
  std::optional<platform::SessionInfo> s = platform::SessionTable(machine).Find(id);
  // Only the Default desktop comes from the session table; any other display is matched by the
  // first session process whose DISPLAY equals it and whose XAUTHORITY is set.
  if (s && !display.empty() && s->default_display == display)
    return platform::SessionUserXAuthority(machine, id);
  // A program of the session on that desktop presents the file: the Winlogon host on its own.
  for (pid_t pid : platform::SessionProcesses(machine, id)) {
    std::string on, file;
    if (platform::perf::ProcessEnvironmentValue(pid, "DISPLAY", &on) && on == display &&
        platform::perf::ProcessEnvironmentValue(pid, "XAUTHORITY", &file) && !file.empty())
      return file;
  }
  return {};
}

}  // namespace kavu::testing
