#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>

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

}  // namespace kavu::testing
