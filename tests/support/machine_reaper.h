#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace kavu::testing {

// Pids of the processes whose environment names `machine`'s root (KAVU_ROOT), such as the
// services that its manager started detached from the test.
inline std::vector<pid_t> MachineProcesses(const platform::Machine& machine) {
  const std::string entry = machine.RootEnvironmentEntry();
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < env.size()) {
      size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      if (env.compare(start, end - start, entry) == 0) {
        pids.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      start = end + 1;
    }
  }
  return pids;
}

// Kills them all (for a test's tear-down, so that nothing outlives it even when it fails).
// The test process itself is spared.
class MachineReaper {
 public:
  explicit MachineReaper(const platform::Machine& machine) : machine_(machine) {}
  ~MachineReaper() {
    for (pid_t pid : MachineProcesses(machine_)) {
      if (pid != getpid()) kill(pid, SIGKILL);
    }
    // What a terminal server that was killed kept outside the machine's root, such as its
    // displays' folders with their cookies, goes too: the next server would have removed it.
    std::ifstream in(machine_.DataDirectory("sessions") / "resources");
    std::error_code ec;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("folder /", 0) == 0) std::filesystem::remove_all(line.substr(7), ec);
    }
  }
  MachineReaper(const MachineReaper&) = delete;
  MachineReaper& operator=(const MachineReaper&) = delete;

 private:
  platform::Machine machine_;
};

}  // namespace kavu::testing
