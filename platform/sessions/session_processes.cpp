#include "platform/sessions/session_processes.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/perfdata/proc_processes.h"

namespace kavu::platform {

std::vector<pid_t> SessionProcesses(const Machine& machine, uint32_t id) {
  const std::string root_entry = machine.RootEnvironmentEntry();
  const std::string session_entry = std::string(kSessionEnvironmentName) + "=" + std::to_string(id);
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == getpid()) continue;
    if (perf::ProcessEnvironmentHas(pid, session_entry) &&
        perf::ProcessEnvironmentHas(pid, root_entry))
      pids.push_back(pid);
  }
  return pids;
}

bool EndSessionProcesses(const Machine& machine, uint32_t id, pid_t group_leader,
                         std::chrono::milliseconds grace) {
  auto signal_all = [&](int sig) {
    if (group_leader > 0) kill(-group_leader, sig);
    std::vector<pid_t> left = SessionProcesses(machine, id);
    for (pid_t pid : left) kill(pid, sig);
    return left.empty() && (group_leader <= 0 || kill(-group_leader, 0) != 0);
  };
  if (signal_all(SIGTERM)) return true;
  const auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (SessionProcesses(machine, id).empty() && (group_leader <= 0 || kill(-group_leader, 0) != 0))
      return true;
  }
  signal_all(SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return SessionProcesses(machine, id).empty();
}

}  // namespace kavu::platform
