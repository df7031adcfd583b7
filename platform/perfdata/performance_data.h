#pragma once

#include "platform/machine/machine.h"
#include "platform/registry/registry_sqlite.h"

namespace kavu::platform {

// Makes `registry` answer HKEY_PERFORMANCE_DATA with a fresh reading of `machine`'s
// processes on every query, and serve the English counter-name tables as the values
// `Counter` and `Help` of HKLM kPerflibEnglishKey.
void InstallPerformanceData(SqliteRegistry& registry, const Machine& machine);

}  // namespace kavu::platform
