// One BuildProcessTable on a machine that sees every process of this host, with and without
// 1000 extra sleeping processes, beside a bare scan of /proc over the same processes taken
// after each table (the files a reader of the Process object must open; "scan_ms", and
// "x_scan" the table over the scan) and `ps -e -o pid,ppid,rss,comm` listing them. Wall time
// per run is the benchmark's time; "proc_ms" is the processor time of one run in
// milliseconds (this process's for the table, the ps process's for ps).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench/bare_proc_scan.h"
#include "bench/bench_support.h"
#include "platform/machine/machine.h"
#include "platform/perfdata/performance_data.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/performance_support.h"

namespace {

using kavu::bench::BenchDir;
using kavu::bench::ProcessCpuMs;
using kavu::bench::Sleepers;

void BM_BuildProcessTable(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  BenchDir dir;
  kavu::platform::MachineConfig config;
  config.name = "BENCH";
  config.host = true;
  kavu::platform::Machine::Create(dir.path() / "BENCH", config);
  std::optional<kavu::platform::Machine> machine =
      kavu::platform::Machine::Open(dir.path() / "BENCH");
  if (!machine) {
    state.SkipWithError("no machine");
    return;
  }
  kavu::platform::SqliteRegistry registry(*machine);
  kavu::platform::InstallPerformanceData(registry, *machine);
  kavu::shared::PerformanceDataContext context;
  context.registry = &registry;
  kavu::shared::TProcessTracker tracker(context);
  if (!tracker.ResetProcessTracker()) {
    state.SkipWithError("no Process object");
    return;
  }
  double total = 0;
  kavu::bench::ScanBeside beside;
  for (auto _ : state) {
    double t0 = ProcessCpuMs();
    if (!tracker.BuildProcessTable()) state.SkipWithError("no table");
    total += ProcessCpuMs() - t0;
    beside.After(state);
  }
  state.counters["proc_ms"] = total / static_cast<double>(state.iterations());
  beside.Report(state, total);
  state.counters["processes"] = tracker.Count();
}
BENCHMARK(BM_BuildProcessTable)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Ps(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl("/bin/ps", "ps", "-e", "-o", "pid,ppid,rss,comm", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    total += usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
             usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
    state.SetIterationTime(wall.count());
  }
  state.counters["proc_ms"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Ps)->Arg(0)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
