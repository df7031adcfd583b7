#pragma once

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kavu::testing {

// The processors a thread may run on as a 32-bit mask (0 when it cannot be read).
inline uint32_t MaskOf(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return 0;
  uint32_t mask = 0;
  for (int i = 0; i < 32; ++i) {
    if (CPU_ISSET(i, &set)) mask |= uint32_t{1} << i;
  }
  return mask;
}

// The threads of a process (none when it is gone).
inline std::vector<pid_t> ThreadsOf(pid_t pid) {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    tids.push_back(std::stoi(e.path().filename().string()));
  }
  return tids;
}

// True when every thread of the process has the mask and the nice value.
inline bool ThreadsHave(pid_t pid, uint32_t mask, int nice) {
  std::vector<pid_t> tids = ThreadsOf(pid);
  if (tids.empty()) return false;
  for (pid_t tid : tids) {
    errno = 0;
    if (MaskOf(tid) != mask || getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) != nice) {
      return false;
    }
  }
  return true;
}

// Each thread's mask and nice value, for a failure message.
inline std::string DescribeThreads(pid_t pid) {
  std::string s;
  for (pid_t tid : ThreadsOf(pid)) {
    s += std::to_string(tid) + ": mask " + std::to_string(MaskOf(tid)) + " nice " +
         std::to_string(getpriority(PRIO_PROCESS, static_cast<id_t>(tid))) + "; ";
  }
  return s;
}

}  // namespace kavu::testing
