// N idle sessions of kavu-termsrv, each logged on through the logon library (NoSplash) by an RDP
// client of its own that stays connected, against freerdp-shadow-cli serving an Xvfb of its own
// to one idle client of the same kind:
// - the logon: from Connect to the program's first pixel on the client, per session (the
//   sessions log on one after another), against Connect to the first pixel of the same program
//   on the shadow server's display;
// - once every session is idle, the processor time over the interval (utime + stime of
//   /proc/PID/stat) and the proportional set (Pss of /proc/PID/smaps_rollup) of the server, the
//   Winlogon hosts, the Lurras, the Xvfbs and the rest (window managers, the sessions' own
//   programs), per session, against the shadow server and its Xvfb.
// With "seamless" the clients join the seamless channel, so that each session's window handler
// reports its windows as a published application's does.
// The machine is shared: the figures are noisy; run it twice.
//
//   termsrv_scale_bench [sessions (10)] [idle seconds measured (20)] [seamless]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/base/debug_log.h"
#include "platform/desktop/x_display.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_table.h"
#include "platform/termsrv/termsrv_config.h"
#include "shared/db_file_container.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/process_memory.h"
#include "tests/support/rdp_test_client.h"
#include "tests/support/temp_machine.h"

using namespace kavu;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kOurPort = 33994, kShadowPort = 33995;
constexpr uint32_t kX = 100, kY = 100, kW = 200, kH = 150, kOrange = 0xFF8000;
constexpr auto kSettle = 5s;  // after the last logon, before the interval

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool WaitForPort(const std::string& address, uint16_t port) {
  return testing::WaitUntilListening(address, port);
}

// utime + stime in clock ticks; -1 when the process is gone.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return utime + stime;
}

long long PssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::atoll(line.c_str() + 4);
  }
  return 0;
}

// Processes grouped by what they are, with their processor share and memory over an interval.
struct Group {
  int processes = 0;
  double cores = 0;  // processor seconds per second
  double pss_mb = 0;
};

std::map<std::string, Group> Measure(const std::map<pid_t, std::string>& pids,
                                     std::chrono::seconds interval) {
  std::map<pid_t, long long> before;
  for (const auto& [pid, group] : pids) before[pid] = CpuTicks(pid);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(interval);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::map<std::string, Group> out;
  for (const auto& [pid, group] : pids) {
    const long long after = CpuTicks(pid);
    if (before[pid] < 0 || after < 0) continue;
    Group& g = out[group];
    ++g.processes;
    g.cores += static_cast<double>(after - before[pid]) / hz / seconds;
    g.pss_mb += static_cast<double>(PssKb(pid)) / 1024.0;
  }
  return out;
}

// The terminal server and what its sessions run, by program.
std::map<pid_t, std::string> OurProcesses(const platform::Machine& machine, pid_t server) {
  std::map<pid_t, std::string> out;
  out[server] = "server";
  for (pid_t pid : testing::MachineProcesses(machine)) {
    const std::string program = kavu::testing::ProcessExecutableName(pid);
    if (pid == server || program.empty()) continue;
    out[pid] = program == "kavu-winlogon" ? "Winlogon hosts"
               : program == "lurra"       ? "Lurras"
               : program == "Xvfb"        ? "Xvfbs"
               : program == "openbox"     ? "window managers"
                                          : "other (" + program + ")";
  }
  return out;
}

void PrintGroups(const std::map<std::string, Group>& groups, int sessions) {
  Group all;
  for (const auto& [name, g] : groups) {
    std::printf("  %-28s %3d processes  %6.2f %% of a core per session  %7.1f MB Pss per session\n",
                name.c_str(), g.processes, 100 * g.cores / sessions, g.pss_mb / sessions);
    all.processes += g.processes;
    all.cores += g.cores;
    all.pss_mb += g.pss_mb;
  }
  std::printf(
      "  %-28s %3d processes  %6.2f %% of a core per session  %7.1f MB Pss per session"
      "  (%.2f cores in all)\n",
      "all", all.processes, 100 * all.cores / sessions, all.pss_mb / sessions, all.cores);
}

// The client shows the program's colour at its window's centre (RemoteFX is lossy: near it).
bool ShowsProgram(const testing::RdpTestClient& client) {
  return testing::WaitUntil(
      [&] {
        std::optional<uint32_t> p = client.Pixel(kX + kW / 2, kY + kH / 2);
        if (!p) return false;
        for (int shift : {0, 8, 16}) {
          const int d =
              static_cast<int>((*p >> shift) & 0xFF) - static_cast<int>((kOrange >> shift) & 0xFF);
          if (d > 40 || d < -40) return false;
        }
        return true;
      },
      60s);
}

void PrintTimes(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-48s none\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-48s p50 %7.0f ms  min %7.0f  max %7.0f  (%zu)\n", what, ms[ms.size() / 2],
              ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const auto interval = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
  const bool seamless = argc > 3 && std::string(argv[3]) == "seamless";
  setenv("WLOG_LEVEL", "ERROR", 0);  // the RDP library's notes would fill the report

  testing::TempDir dir;
  platform::MachineConfig config;
  config.name = "TS1";
  config.address = "127.202." + std::to_string(getpid() % 250) + ".1";
  platform::Machine machine = testing::MachineIn(dir, config);
  testing::MachineReaper reaper(machine);
  {
    platform::AccountStore accounts(machine, 1000);
    for (int i = 1; i <= sessions; ++i) accounts.AddUser("user" + std::to_string(i), "secret");
    platform::SqliteRegistry registry(machine);
    platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kWinlogonKey,
                             "GinaDLL", "kavu.dll");
    platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                             "NoSplash", "1");
    CreateContainer(machine.StorePath().string());
  }
  const std::string program = testing::ProgramPath("kavu-test-color-window").string() + " " +
                              std::to_string(kX) + " " + std::to_string(kY) + " " +
                              std::to_string(kW) + " " + std::to_string(kH) + " FF8000";

  // Ours: N logons one after another, each client staying connected.
  std::vector<double> our_logons;
  std::map<std::string, Group> ours;
  {
    testing::ChildProcess server({testing::ProgramPath("kavu-termsrv").string(), "--run", "--port",
                                  std::to_string(kOurPort)},
                                 {machine.RootEnvironmentEntry()}, "",
                                 (dir.path() / "termsrv.log").string());
    if (!WaitForPort(machine.address(), kOurPort)) {
      std::fprintf(stderr, "kavu-termsrv did not come up\n");
      return 1;
    }
    std::vector<std::unique_ptr<testing::RdpTestClient>> clients;
    for (int i = 1; i <= sessions; ++i) {
      testing::RdpClientOptions o;
      o.host = machine.address();
      o.port = kOurPort;
      o.user = "user" + std::to_string(i);
      o.password = "secret";
      o.shell = program;
      o.client_name = "WS" + std::to_string(i);
      if (seamless) o.channels = {"SEAMLES"};
      auto client = std::make_unique<testing::RdpTestClient>(o);
      const Clock::time_point start = Clock::now();
      std::string error;
      if (!client->Connect(30s, &error)) {
        std::fprintf(stderr, "session %d: no connection: %s\n", i, error.c_str());
        continue;
      }
      if (!ShowsProgram(*client)) {
        std::fprintf(stderr, "session %d: the program never showed\n", i);
      } else {
        our_logons.push_back(Ms(Clock::now() - start));
        std::fprintf(stderr, "session %d: %.0f ms\n", i, our_logons.back());
      }
      clients.push_back(std::move(client));
    }
    std::this_thread::sleep_for(kSettle);
    ours = Measure(OurProcesses(machine, server.pid()), interval);
    for (auto& c : clients) c->Disconnect();
    clients.clear();
    server.Stop();
    // The server's marks of each logon's steps, when asked for (KAVU_DEBUG=logon).
    if (platform::DebugEnabled("logon")) {
      std::ifstream log(dir.path() / "termsrv.log");
      for (std::string line; std::getline(log, line);) {
        if (line.rfind("[logon]", 0) == 0) std::fprintf(stderr, "%s\n", line.c_str());
      }
    }
  }

  // The baseline: one Xvfb with the same program, served by freerdp-shadow-cli to one client.
  std::vector<double> shadow_logons;
  std::map<std::string, Group> shadow;
  {
    platform::DisplayOptions d;
    d.window_manager = false;
    std::string error;
    std::unique_ptr<platform::XDisplay> display = platform::XDisplay::Start(d, &error);
    if (!display) {
      std::fprintf(stderr, "no display: %s\n", error.c_str());
      return 1;
    }
    testing::TempDir home;
    std::vector<std::string> argv = {testing::ProgramPath("kavu-test-color-window").string(),
                                     std::to_string(kX),
                                     std::to_string(kY),
                                     std::to_string(kW),
                                     std::to_string(kH),
                                     "FF8000"};
    testing::ChildProcess window(argv, {"DISPLAY=" + display->name()}, "",
                                 (dir.path() / "window.log").string());
    testing::ChildProcess server(
        {"/usr/bin/freerdp-shadow-cli", "/bind-address:" + machine.address(),
         "/port:" + std::to_string(kShadowPort), "/sec:tls", "-auth"},
        {"DISPLAY=" + display->name(), "HOME=" + home.path().string()}, "",
        (dir.path() / "shadow.log").string());
    if (!WaitForPort(machine.address(), kShadowPort)) {
      std::fprintf(stderr, "freerdp-shadow-cli did not come up\n");
      return 1;
    }
    // Each logon afresh: a new connection each round; the last one stays for the idle figures.
    std::unique_ptr<testing::RdpTestClient> client;
    for (int i = 0; i < std::min(sessions, 5); ++i) {
      if (client) client->Disconnect();
      testing::RdpClientOptions o;
      o.host = machine.address();
      o.port = kShadowPort;
      o.user = "user1";
      o.password = "secret";
      client = std::make_unique<testing::RdpTestClient>(o);
      const Clock::time_point start = Clock::now();
      if (!client->Connect(30s, &error)) {
        std::fprintf(stderr, "shadow: no connection: %s\n", error.c_str());
        continue;
      }
      if (ShowsProgram(*client)) shadow_logons.push_back(Ms(Clock::now() - start));
    }
    std::this_thread::sleep_for(kSettle);
    std::map<pid_t, std::string> pids = {{server.pid(), "freerdp-shadow-cli"},
                                         {display->server_pid(), "Xvfb"},
                                         {window.pid(), "other (the program)"}};
    shadow = Measure(pids, interval);
    if (client) client->Disconnect();
    server.Stop();
    window.Stop();
    display->Stop();
  }

  std::printf("%d idle sessions%s, 1024x768, logon library with NoSplash; %lld s measured\n",
              sessions, seamless ? " (seamless)" : "", static_cast<long long>(interval.count()));
  PrintTimes("kavu-termsrv: Connect to the program's pixel", our_logons);
  PrintTimes("freerdp-shadow-cli: Connect to the same pixel", shadow_logons);
  std::printf("kavu-termsrv, per idle session:\n");
  PrintGroups(ours, sessions);
  std::printf("freerdp-shadow-cli with one idle client:\n");
  PrintGroups(shadow, 1);
  return 0;
}
