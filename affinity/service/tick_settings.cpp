/*
 * Reads the tick interval and reload count from the service's Parameters key, replacing each
 * standard value only when its DWORD is present and above zero, the reload count also at most one
 * million.
 */
#include "affinity/service/tick_settings.h"

#include <string>

#include "platform/services/service_manager.h"

namespace kavu::nostrel {

TickSettings ReadTickSettings(platform::Registry& reg) {
  using platform::Hive;
  const std::string key =
      std::string(platform::kServicesKey) + "\\" + kServiceName + "\\Parameters";
  TickSettings s;
  if (auto ms = platform::ReadRegDword(reg, Hive::kLocalMachine, key, "TickInterval");
      ms && *ms > 0) {
    s.interval = std::chrono::milliseconds(*ms);
  }
  if (auto n = platform::ReadRegDword(reg, Hive::kLocalMachine, key, "ReloadTicks");
      n && *n > 0 && *n <= 1'000'000) {
    s.reload_ticks = static_cast<int>(*n);
  }
  return s;
}

}  // namespace kavu::nostrel
