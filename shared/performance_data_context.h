#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/clock.h"
#include "platform/eventlog/event_log.h"
#include "platform/registry/registry.h"

namespace kavu::shared {

// What the performance data units read through. The pointers are not owned and must outlive
// the readers made with them.
struct PerformanceDataContext {
  // This machine's registry: the Perflib name tables and HKEY_PERFORMANCE_DATA.
  platform::Registry* registry = nullptr;
  // Where the error reports under the source "TESSARD" go; null drops them.
  platform::EventLog* event_log = nullptr;
  // Pauses between retries; null uses the system clock.
  platform::Clock* clock = nullptr;
  // Opens the registry of another machine; unset means no remote registry is reachable.
  std::function<platform::RegResult(const std::string& machine,
                                    std::unique_ptr<platform::Registry>* out)>
      connect_remote;
  // Major version of the running system, as GetOsMajorVersion reports it.
  int os_major_version = 5;
};

}  // namespace kavu::shared
