// Processor time of one tick of the affinity service on a machine that sees every process of
// this host, with and without 1000 extra sleeping processes, beside a bare scan of /proc over
// the same processes, taken after each tick (the files a reader of the Process object must
// open; "scan_ms", and "x_scan" the tick over the scan), and `ps -e` listing them. "proc_ms"
// is the processor time of one run in milliseconds (the tick's own, and for ps that of the ps
// process, user and system).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "affinity/service/process_control.h"
#include "affinity/service/process_support.h"
#include "affinity/service/tostrumsvc.h"
#include "bench/bare_proc_scan.h"
#include "bench/bench_support.h"
#include "platform/eventlog/event_log.h"
#include "platform/machine/machine.h"
#include "platform/perfdata/performance_data.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/affinity_rules.h"

namespace {

using kavu::bench::BenchDir;
using kavu::bench::ProcessCpuMs;
using kavu::bench::Sleepers;
using kavu::platform::Hive;

// A host machine with rules for programs that do not run here, so that the ticks change no
// process of the host.
struct HostMachine {
  HostMachine() {
    kavu::platform::MachineConfig config;
    config.name = "BENCH";
    config.host = true;
    kavu::platform::Machine::Create(dir.path() / "BENCH", config);
    machine = kavu::platform::Machine::Open(dir.path() / "BENCH");
    registry = std::make_unique<kavu::platform::SqliteRegistry>(*machine);
    kavu::platform::InstallPerformanceData(*registry, *machine);
    for (const char* app : {"NOTEPAD.EXE", "CALC.EXE", "WORDPAD.EXE"}) {
      std::string key = std::string(kavu::kAffinityAppsKey) + "\\" + app;
      kavu::platform::WriteRegDword(*registry, Hive::kLocalMachine, key, "AMask", 1);
    }
  }
  BenchDir dir;
  std::optional<kavu::platform::Machine> machine;
  std::unique_ptr<kavu::platform::SqliteRegistry> registry;
};

void BM_NostrelTick(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  HostMachine host;
  if (!host.machine) {
    state.SkipWithError("no machine");
    return;
  }
  kavu::platform::FileEventLog events(*host.machine);
  kavu::shared::PerformanceDataContext context;
  context.registry = host.registry.get();
  context.event_log = &events;
  context.os_major_version = host.machine->OsMajor();
  kavu::nostrel::ProcessSupport tracker(context);
  kavu::nostrel::ThreadProcessControl control;
  kavu::nostrel::Tostrumsvc svc(
      *host.registry, tracker, control, [](const std::string&, bool) {}, getpid(), 1 << 30);
  svc.ServiceStart();
  svc.Timer1Timer();  // the first tick sees every process as new
  double total = 0;
  kavu::bench::ScanBeside beside;
  for (auto _ : state) {
    double t0 = ProcessCpuMs();
    svc.Timer1Timer();
    total += ProcessCpuMs() - t0;
    beside.After(state);
  }
  state.counters["proc_ms"] = total / static_cast<double>(state.iterations());
  beside.Report(state, total);
  state.counters["processes"] = tracker.lists().Count();
}
BENCHMARK(BM_NostrelTick)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// Processor time of the ps process from its resource usage.
void BM_PsE(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  double total = 0;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl("/bin/ps", "ps", "-e", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    double ms = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
                usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
    total += ms;
    state.SetIterationTime(ms / 1e3);
  }
  state.counters["proc_ms"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PsE)->Arg(0)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
