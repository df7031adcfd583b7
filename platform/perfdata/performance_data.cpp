/*
 * Wires performance data into a registry. The English counter and help tables become dynamic
 * values built on each query, and a provider answers performance-data queries by building a block
 * from a process reading. The provider holds its sampler and mutex through a shared_ptr, so the
 * cached process facts live exactly as long as the provider does.
 */
#include "platform/perfdata/performance_data.h"

#include <memory>
#include <mutex>

#include "platform/perfdata/counter_names.h"
#include "platform/perfdata/perf_data_block.h"
#include "platform/perfdata/proc_processes.h"

namespace kavu::platform {

void InstallPerformanceData(SqliteRegistry& registry, const Machine& machine) {
  registry.AddDynamicValue(Hive::kLocalMachine, kPerflibEnglishKey, "Counter",
                           [] { return RegValue::MultiSz(perf::EnglishCounterTable()); });
  registry.AddDynamicValue(Hive::kLocalMachine, kPerflibEnglishKey, "Help",
                           [] { return RegValue::MultiSz(perf::EnglishHelpTable()); });
  // One sampler serves every reading of this registry, so that what it keeps of a process
  // outlives a reading; readings may come from several threads.
  struct Shared {
    explicit Shared(const Machine& m) : sampler(m) {}
    std::mutex mutex;
    perf::ProcessSampler sampler;
  };
  auto shared = std::make_shared<Shared>(machine);
  registry.SetPerformanceDataProvider([shared, system_name = machine.name()](
                                          std::string_view name,
                                          std::vector<uint8_t>* out) -> RegResult {
    perf::MachineSample sample;
    // Only names that select the Process object take the lock and read /proc; any other name gets
    // a default sample, with no processes and one processor.
    if (perf::WantsProcessObject(name)) {
      std::lock_guard lock(shared->mutex);
      sample = shared->sampler.Read();
    }
    *out = perf::BuildPerformanceDataBlock(name, sample, system_name, perf::CurrentBlockTimes());
    return kErrorSuccess;
  });
}

}  // namespace kavu::platform
