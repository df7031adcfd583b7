#include "platform/sessions/session_processes.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/perfdata/proc_processes.h"

namespace kavu::platform {

namespace {

// State and process group from /proc/PID/stat ("pid (comm) S ppid pgrp ..."); the name may
// hold blanks and parentheses, so the fields are read after its last ")".
bool ReadStat(pid_t pid, char* state, pid_t* group) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  long ppid = 0, pgrp = 0;
  if (!(fields >> *state >> ppid >> pgrp)) return false;
  *group = static_cast<pid_t>(pgrp);
  return true;
}

}  // namespace

std::optional<uint32_t> ParseSessionId(std::string_view text) {
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

std::optional<uint32_t> CurrentSessionId() {
  const char* value = std::getenv(kSessionEnvironmentName);
  return value == nullptr ? std::optional<uint32_t>(0) : ParseSessionId(value);
}

std::vector<pid_t> SessionProcesses(const Machine& machine, uint32_t id, pid_t group) {
  const std::string root_entry = machine.RootEnvironmentEntry();
  const std::string session_entry = std::string(kSessionEnvironmentName) + "=" + std::to_string(id);
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    char state = 0;
    pid_t pgrp = 0;
    if (pid == getpid() || !ReadStat(pid, &state, &pgrp) || state == 'Z') continue;
    if ((group > 0 && pgrp == group) || (perf::ProcessEnvironmentHas(pid, session_entry) &&
                                         perf::ProcessEnvironmentHas(pid, root_entry)))
      pids.push_back(pid);
  }
  return pids;
}

bool EndSessionProcesses(const Machine& machine, uint32_t id, pid_t group_leader,
                         std::chrono::milliseconds grace) {
  auto signal_all = [&](int sig) {
    // A caller in the group ends the others one by one, never itself.
    if (group_leader > 0 && group_leader != getpgrp()) kill(-group_leader, sig);
    std::vector<pid_t> left = SessionProcesses(machine, id, group_leader);
    for (pid_t pid : left) kill(pid, sig);
    return left.empty();
  };
  if (signal_all(SIGTERM)) return true;
  const auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (SessionProcesses(machine, id, group_leader).empty()) return true;
  }
  signal_all(SIGKILL);
  const auto kill_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < kill_end) {
    if (SessionProcesses(machine, id, group_leader).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kavu::platform
