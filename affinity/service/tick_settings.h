#pragma once

#include <chrono>

#include "affinity/service/tostrumsvc.h"
#include "platform/registry/registry.h"

namespace kavu::nostrel {

// How often the service ticks and after how many ticks it reloads its rules. They come from
// DWORD values "TickInterval" (ms) and "ReloadTicks" under the service's Parameters key;
// absent or out-of-range values keep the standard one second and 300 ticks, so a service
// installed without them runs as it always has.
struct TickSettings {
  std::chrono::milliseconds interval{1000};
  int reload_ticks = kReloadTicks;
};

TickSettings ReadTickSettings(platform::Registry& reg);

}  // namespace kavu::nostrel
