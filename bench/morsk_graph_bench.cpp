// One tick of the console's CPU usage window (a reading, the graph point and the process list)
// on a machine that sees every process of this host, with and without 1000 extra sleeping
// processes, beside the reading alone. The window follows SLEEP.EXE, so with the sleepers its
// list holds a thousand ids. "proc_ms" is this process's processor time per run.
#include <benchmark/benchmark.h>

#include <optional>

#include "affinity/console/console_machine.h"
#include "affinity/console/cpu_usage_graph.h"
#include "bench/bench_support.h"

namespace {

using kavu::bench::BenchDir;
using kavu::bench::ProcessCpuMs;
using kavu::bench::Sleepers;

std::optional<kavu::platform::Machine> HostMachine(const BenchDir& dir) {
  kavu::platform::MachineConfig config;
  config.name = "BENCH";
  config.host = true;
  kavu::platform::Machine::Create(dir.path() / "BENCH", config);
  return kavu::platform::Machine::Open(dir.path() / "BENCH");
}

void Run(benchmark::State& state, bool whole_tick) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  BenchDir dir;
  std::optional<kavu::platform::Machine> machine = HostMachine(dir);
  if (!machine) {
    state.SkipWithError("no machine");
    return;
  }
  kavu::morsk::ConsoleMachine here(*machine);
  std::unique_ptr<kavu::morsk::ProcessCounters> counters = here.MakeCounters();
  kavu::morsk::CpuUsageGraph graph(here.registry(), *counters);
  if (!graph.FormCreate().empty()) {
    state.SkipWithError("no Process object");
    return;
  }
  graph.SetApplication("SLEEP.EXE");
  graph.StartGraph();
  graph.Timer1Timer();
  if (!graph.ids().empty()) graph.ListBox1Click(graph.ids().back());
  double total = 0;
  for (auto _ : state) {
    double t0 = ProcessCpuMs();
    if (whole_tick) {
      graph.Timer2Timer();
      graph.Timer1Timer();
    } else {
      counters->TakeReading();
    }
    total += ProcessCpuMs() - t0;
  }
  state.counters["proc_ms"] = total / static_cast<double>(state.iterations());
  // Other programs on the host come and go, so each case says how many processes it read.
  state.counters["processes"] = counters->InstanceCount();
  if (whole_tick) state.counters["listed"] = static_cast<double>(graph.ids().size());
}

void BM_GraphTick(benchmark::State& state) { Run(state, true); }
void BM_ReadingAlone(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_GraphTick)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadingAlone)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
