#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/perfdata/perf_layout.h"
#include "platform/perfdata/proc_processes.h"

namespace kavu::platform::perf {

struct BlockTimes {
  int64_t perf_time = 0;  // monotonic nanoseconds
  int64_t perf_freq = 1'000'000'000;
  int64_t perf_time_100ns = 0;   // wall time, 100 ns units since 1601
  PerfSystemTime system_time{};  // wall time, UTC
};
BlockTimes CurrentBlockTimes();

// Whether a value name asked of HKEY_PERFORMANCE_DATA ("Global", or title indexes in
// decimal separated by blanks) includes the Process object.
bool WantsProcessObject(std::string_view value_name);

// The block answering `value_name`: the Process object with one instance per process of
// `sample` (in its order) between "Idle" and "_Total", or a block without objects when the
// name does not ask for it.
std::vector<uint8_t> BuildPerformanceDataBlock(std::string_view value_name,
                                               const MachineSample& sample,
                                               std::string_view system_name,
                                               const BlockTimes& times);

// Little-endian UTF-16 with a terminating NUL, from UTF-8 (bytes that are not UTF-8 are
// taken as Latin-1).
std::u16string Utf16FromUtf8(std::string_view text);

}  // namespace kavu::platform::perf
