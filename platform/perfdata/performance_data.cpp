#include "platform/perfdata/performance_data.h"

#include "platform/perfdata/counter_names.h"
#include "platform/perfdata/perf_data_block.h"
#include "platform/perfdata/proc_processes.h"

namespace kavu::platform {

void InstallPerformanceData(SqliteRegistry& registry, const Machine& machine) {
  registry.AddDynamicValue(Hive::kLocalMachine, kPerflibEnglishKey, "Counter",
                           [] { return RegValue::MultiSz(perf::EnglishCounterTable()); });
  registry.AddDynamicValue(Hive::kLocalMachine, kPerflibEnglishKey, "Help",
                           [] { return RegValue::MultiSz(perf::EnglishHelpTable()); });
  registry.SetPerformanceDataProvider([machine](std::string_view name,
                                                std::vector<uint8_t>* out) -> RegResult {
    perf::MachineSample sample = perf::ReadMachineSample(machine);
    *out = perf::BuildPerformanceDataBlock(name, sample, machine.name(), perf::CurrentBlockTimes());
    return kErrorSuccess;
  });
}

}  // namespace kavu::platform
