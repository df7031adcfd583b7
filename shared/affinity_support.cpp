/*
 * Applies affinity masks and nice values thread by thread on Linux: it lists the thread ids under
 * /proc/<pid>/task and calls sched_setaffinity or setpriority on each one. It also picks the next
 * processor for balanced mode. The AffinitySupport constructors build the bit table and fix the
 * processor count that NextCpu relies on.
 */
#include "shared/affinity_support.h"

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <sys/resource.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/number.h"

namespace kavu {

namespace {

std::vector<pid_t> ThreadsOf(int32_t pid) {
  std::vector<pid_t> tids;
  if (pid <= 0) return tids;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return tids;
  while (dirent* e = readdir(d)) {
    std::optional<pid_t> tid = platform::ParseNumber<pid_t>(e->d_name);
    if (tid && *tid > 0) tids.push_back(*tid);
  }
  closedir(d);
  return tids;
}

// Applies `set` to every thread of the process. A thread that ends meanwhile is skipped; the
// thread list is read again so that threads started during the walk are not missed.
bool ForEachThread(int32_t pid, const std::function<int(pid_t)>& set) {
  std::set<pid_t> done;
  for (int pass = 0; pass < 4; ++pass) {
    bool found_new = false;
    for (pid_t tid : ThreadsOf(pid)) {
      if (!done.insert(tid).second) continue;
      found_new = true;
      // ESRCH means the thread ended after it was listed, so it is skipped; any other error stops
      // the walk with false.
      if (set(tid) != 0 && errno != ESRCH) return false;
    }
    if (!found_new) break;
  }
  // False when no thread was ever listed or none is left at the end, so a process that exited
  // meanwhile reports failure.
  return !done.empty() && !ThreadsOf(pid).empty();
}

}  // namespace

AffinitySupport::AffinitySupport(platform::Registry& reg) {
  BuildCpuBitTable();
  processor_count_ = GetProcessorCount(reg);
}

AffinitySupport::AffinitySupport(int processor_count) : processor_count_(processor_count) {
  BuildCpuBitTable();
}

void AffinitySupport::BuildCpuBitTable() {
  for (int i = 0; i < 32; ++i) {
    bits_[i] = static_cast<uint32_t>(static_cast<int64_t>(std::pow(2.0, i)));
  }
}

uint32_t AffinitySupport::NextCpu(uint32_t current, uint32_t allowed) const {
  // Only processors below the count are looked for in current, while allowed is searched over all
  // 32 bits; a count of -1 returns current unchanged. Example: count 4, current 0b0010, allowed
  // 0b1010: c is 1, and the scan from bit 2 returns 8; with allowed 0b0011 it wraps round and
  // returns 1.
  int n = processor_count_ < 32 ? processor_count_ : 32;
  int c = -1;
  for (int i = 0; i < n; ++i) {
    if (current & bits_[i]) {
      c = i;
      break;
    }
  }
  if (c < 0) return current;
  for (int i = c + 1; i < 32; ++i) {
    if (allowed & bits_[i]) return bits_[i];
  }
  for (int i = 0; i < 32; ++i) {
    if (allowed & bits_[i]) return bits_[i];
  }
  return bits_[0];
}

int GetProcessorCount(platform::Registry& reg) {
  using platform::Hive;
  if (reg.OpenKey(Hive::kLocalMachine, platform::kEnvironmentKey) != platform::kErrorSuccess) {
    return -1;
  }
  auto text = platform::ReadRegString(reg, Hive::kLocalMachine, platform::kEnvironmentKey,
                                      "NUMBER_OF_PROCESSORS");
  if (!text || text->empty()) return -1;
  std::string_view digits = *text;
  // A single leading '+' is removed before parsing, so "+8" reads as 8.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return platform::ParseNumber<int>(digits).value_or(-1);
}

bool SetAffinity(int32_t pid, uint32_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 32; ++i) {
    if (mask & (uint32_t{1} << i)) CPU_SET(i, &set);
  }
  return ForEachThread(pid, [&](pid_t tid) { return sched_setaffinity(tid, sizeof set, &set); });
}

bool SetProcessNice(int32_t pid, int nice) {
  return ForEachThread(
      pid, [&](pid_t tid) { return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice); });
}

}  // namespace kavu
