#include "tests/support/terminal_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <vector>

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
  ASSERT_TRUE(WaitUntilListening(machine.address(), 3389))
      << "kavu-termsrv does not listen on " << machine.address();
}

}  // namespace kavu::testing
