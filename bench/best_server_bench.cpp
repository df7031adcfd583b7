// BEST4 for an application on 2, 4, 8 and 16 emulated servers (each a dronel process on its own
// loopback address), with every peer up and with the last one stopped, beside one SRVLOAD on one
// server. The ratio BEST4 / SRVLOAD is the figure: a reply costs the slowest peer, not the sum.
// TS1_cpu_ms and peers_cpu_ms say where the time goes (TS1's own processor time per BEST4, and
// the peers' together), and BM_AppLoadAtOnce asks the peers the same loads directly. Every
// server here shares the host's processors, so the peers' measurements compete for them: the
// figures are noisy on a shared machine. BM_AppLoadsOnOneServer asks one server many times at
// once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/farm_protocol.h"
#include "tests/farm/emulated_farm.h"

namespace {

using kavu::farm_testing::EmulatedFarm;
using kavu::farm_testing::Lines;

// Processor time a process has used so far, in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor time of every Dronel of the farm but TS1, in milliseconds.
double PeersCpuMs(EmulatedFarm& farm, int servers) {
  double total = 0;
  for (int i = 2; i <= servers; ++i) {
    if (pid_t pid = farm.DronelPid(i); pid > 0) total += CpuMs(pid);
  }
  return total;
}

// One farm per size, built on first use and kept for the run.
EmulatedFarm& FarmOf(int servers) {
  static std::map<int, std::unique_ptr<EmulatedFarm>> farms;
  auto& farm = farms[servers];
  if (!farm) {
    // The programs lie beside this one.
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) setenv("KAVU_BIN_DIR", exe.parent_path().c_str(), 0);
    farm = std::make_unique<EmulatedFarm>(servers);
    Lines names;
    Lines hosts;
    for (int i = 1; i <= servers; ++i) {
      names.push_back(farm->Name(i));
      hosts.push_back(farm->Name(i) + ",C:\\Tools\\sleep.exe,C:\\Tools,Everyone,0");
    }
    farm->WriteEverywhere(
        {{"BRAX_SVR.TXT", names}, {"APPS.VLX", {"Everyone,NOTE,Notes,"}}, {"SL_NOTE.SIF", hosts}});
    for (int i = 1; i <= servers; ++i) {
      if (!farm->StartDronel(i)) std::fprintf(stderr, "TS%d did not start\n", i);
    }
  }
  return *farm;
}

void BM_Best4(benchmark::State& state) {
  int servers = static_cast<int>(state.range(0));
  bool one_down = state.range(1) != 0;
  EmulatedFarm& farm = FarmOf(servers);
  if (one_down) {
    farm.StopDronel(servers);
  } else {
    farm.StartDronel(servers);
  }
  // The baseline of this run: one SRVLOAD on the server asked.
  auto start = std::chrono::steady_clock::now();
  constexpr int kBaselineRounds = 20;
  for (int i = 0; i < kBaselineRounds; ++i) farm.Ask(1, kavu::farm::SrvLoadRequest());
  double srvload = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   kBaselineRounds;

  double ts1_cpu = CpuMs(farm.DronelPid(1));
  double peers_cpu = PeersCpuMs(farm, servers);
  start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    kavu::PeerReply reply = farm.Ask(1, kavu::farm::Best4Request("NOTE", "ALICE", "TS"));
    if (!reply.complete || reply.text.starts_with("*")) {
      state.SkipWithError(("BEST4 answered " + reply.text).c_str());
      break;
    }
  }
  double best4 = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                 static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  double rounds = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  // Where the time goes: TS1's own processor time per BEST4, and the peers' together.
  state.counters["TS1_cpu_ms"] = (CpuMs(farm.DronelPid(1)) - ts1_cpu) / rounds;
  state.counters["peers_cpu_ms"] = (PeersCpuMs(farm, servers) - peers_cpu) / rounds;
  state.counters["SRVLOAD_ms"] = srvload * 1000;
  state.counters["x_SRVLOAD"] = best4 / srvload;
  state.SetLabel(std::to_string(servers) + " servers" + (one_down ? ", last one stopped" : ""));
}
BENCHMARK(BM_Best4)
    ->ArgsProduct({{2, 4, 8, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What BEST4 on TS1 asks of its peers, asked from here: one application load from TS2, and one
// from every peer at once.
void BM_AppLoadAtOnce(benchmark::State& state) {
  int servers = static_cast<int>(state.range(0));
  EmulatedFarm& farm = FarmOf(servers);
  for (int i = 1; i <= servers; ++i) farm.StartDronel(i);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 2; i <= servers; ++i)
      threads.emplace_back([&farm, i] { farm.Ask(i, "NOTE|TS\\ALICE"); });
    for (auto& t : threads) t.join();
  }
  state.SetLabel(std::to_string(servers - 1) + " peers at once");
}
BENCHMARK(BM_AppLoadAtOnce)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Many clients asking one server for the same application's load at once, as the peers of
// several BEST4 asked together do.
void BM_AppLoadsOnOneServer(benchmark::State& state) {
  int asks = static_cast<int>(state.range(0));
  EmulatedFarm& farm = FarmOf(2);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < asks; ++i) threads.emplace_back([&farm] { farm.Ask(2, "NOTE|TS\\ALICE"); });
    for (auto& t : threads) t.join();
  }
  state.SetLabel(std::to_string(asks) + " at once on one server");
}
BENCHMARK(BM_AppLoadsOnOneServer)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SrvLoad(benchmark::State& state) {
  EmulatedFarm& farm = FarmOf(2);
  for (auto _ : state) {
    kavu::PeerReply reply = farm.Ask(1, kavu::farm::SrvLoadRequest());
    if (!reply.complete) {
      state.SkipWithError("SRVLOAD failed");
      break;
    }
  }
  state.SetLabel("one server");
}
BENCHMARK(BM_SrvLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
