/*
 * Forwards affinity and nice changes for a pid to shared helpers and returns their success flag
 * unchanged.
 */
#include "affinity/service/process_control.h"

#include "shared/affinity_support.h"

namespace kavu::nostrel {

bool ThreadProcessControl::SetAffinity(int32_t pid, uint32_t mask) {
  return kavu::SetAffinity(pid, mask);
}

bool ThreadProcessControl::SetNice(int32_t pid, int nice) { return SetProcessNice(pid, nice); }

}  // namespace kavu::nostrel
