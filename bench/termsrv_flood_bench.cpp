// A real xfreerdp logon to kavu-termsrv while floods of connections that never log on hold
// its slots, against the same logon without a flood, in one run:
// - the time from starting xfreerdp to its session being Active (the session of the warm-up
//   logon, reattached), the median of a few logons per flood;
// - the server's threads, open descriptors, resident memory and processor use under each
//   flood, and its threads, descriptors and memory again once the flood has gone.
// Floods: 200 connections from 25 loopback addresses that stop after their X.224 request, or
// inside their TLS ClientHello (each reopened 100 ms after the server closes it), a burst of
// connections that send 5 bytes and close, made back to back, and 200 from 50 addresses that
// stop after their request, inside their ClientHello or after their TLS handshake (where the
// Client Info would come), reopened likewise, each against 20 logons (how many succeed, their
// median against the one without a flood). The machine is shared: the figures are noisy.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/desktop/x_display.h"
#include "platform/sessions/session_table.h"
#include "tests/support/child_process.h"
#include "tests/support/rdp_flood.h"
#include "tests/support/temp_machine.h"

using namespace kavu;
using namespace std::chrono_literals;

namespace {

constexpr int kLogons = 3;
constexpr int kManyLogons = 20;
constexpr auto kSettle = 2s;

struct Usage {
  long threads = 0;
  long fds = 0;
  long rss_kib = 0;
};

// Processor time the process has used, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream fields(text.substr(at + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

Usage UsageOf(pid_t pid) {
  Usage u;
  u.threads = StatusField(pid, "Threads");
  u.rss_kib = StatusField(pid, "VmRSS");
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  return u;
}

bool SessionActive(const platform::Machine& machine) {
  std::optional<platform::SessionInfo> s = platform::SessionTable(machine).Find(1);
  return s && s->state == platform::ConnectState::kActive;
}

bool SessionDisconnected(const platform::Machine& machine) {
  std::optional<platform::SessionInfo> s = platform::SessionTable(machine).Find(1);
  return s && s->state == platform::ConnectState::kDisconnected;
}

// One xfreerdp logon of the session's user: seconds until the session is Active, or nullopt.
std::optional<double> Logon(const platform::Machine& machine, const std::string& display,
                            const std::filesystem::path& home) {
  const auto start = std::chrono::steady_clock::now();
  testing::ChildProcess client(
      {"/usr/bin/xfreerdp", "/v:" + machine.address() + ":3389", "/u:bench", "/p:bench",
       "/shell:/usr/bin/sleep 3600", "/cert:ignore", "/size:800x600", "-grab-keyboard"},
      {"DISPLAY=" + display, "HOME=" + home.string(), "WLOG_LEVEL=OFF"});
  std::optional<double> took;
  if (testing::WaitUntil([&] { return SessionActive(machine); }, 30s)) {
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The connection takes the reattached session over a moment after the table says so.
    std::this_thread::sleep_for(2s);
  }
  client.Stop();
  if (!testing::WaitUntil([&] { return SessionDisconnected(machine); }, 20s)) {
    std::fprintf(stderr, "session 1 did not come back to Disconnected\n");
    std::exit(1);
  }
  return took;
}

double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

void PrintRow(const char* flood, const std::vector<double>& times, int logons, double unflooded,
              const Usage& under, double cpu_percent, const Usage& after, uint64_t opened) {
  std::string logon = "refused";
  if (!times.empty()) {
    char text[64];
    std::snprintf(text, sizeof text, "%5.2f s (%zu of %d)", Median(times), times.size(), logons);
    logon = text;
  }
  const double ratio = times.empty() || unflooded <= 0 ? 0 : Median(times) / unflooded;
  std::printf("%-34s %-19s %5.2f %7llu %7ld %5ld %8.1f %5.0f%% %7ld %5ld %8.1f\n", flood,
              logon.c_str(), ratio, static_cast<unsigned long long>(opened), under.threads,
              under.fds, static_cast<double>(under.rss_kib) / 1024, cpu_percent, after.threads,
              after.fds, static_cast<double>(after.rss_kib) / 1024);
}

}  // namespace

int main() {
  setenv("WLOG_LEVEL", "ERROR", 0);
  if (access("/usr/bin/xfreerdp", X_OK) != 0) {
    std::fprintf(stderr, "xfreerdp is not installed\n");
    return 1;
  }
  testing::TempDir dir;
  platform::MachineConfig config;
  config.name = "TS1";
  config.address = "127.78." + std::to_string(getpid() % 250) + ".1";
  platform::Machine machine = testing::MachineIn(dir, config);
  platform::AccountStore(machine, 1000).AddUser("bench", "bench");
  const std::filesystem::path home = dir.path() / "client-home";
  std::filesystem::create_directories(home);

  platform::DisplayOptions d;
  d.window_manager = false;
  std::string error;
  std::unique_ptr<platform::XDisplay> display = platform::XDisplay::Start(d, &error);
  if (!display) {
    std::fprintf(stderr, "no display: %s\n", error.c_str());
    return 1;
  }
  const std::filesystem::path log = dir.path() / "termsrv.log";
  testing::ChildProcess server(
      {"/bin/sh", "-c",
       "exec " + testing::ProgramPath("kavu-termsrv").string() + " --run 2>>" + log.string()},
      {machine.RootEnvironmentEntry()});
  if (!testing::WaitUntilListening(machine.address(), 3389)) {
    std::fprintf(stderr, "kavu-termsrv does not listen\n");
    return 1;
  }
  // The first logon makes the session; every measured one reattaches to it.
  if (!Logon(machine, display->name(), home)) {
    std::fprintf(stderr, "the warm-up logon failed:\n%s\n", testing::ReadFileText(log).c_str());
    return 1;
  }
  const Usage idle = UsageOf(server.pid());
  std::printf("kavu-termsrv after one logon, no flood: %ld threads, %ld fds, %.1f MiB resident\n",
              idle.threads, idle.fds, static_cast<double>(idle.rss_kib) / 1024);
  std::printf("%-34s %-19s %5s %7s %7s %5s %8s %6s %7s %5s %8s\n", "flood", "logon (median)",
              "ratio", "conns", "threads", "fds", "RSS MiB", "CPU", "after:", "fds", "RSS MiB");

  struct Scenario {
    const char* label;
    std::optional<testing::StallKind> kind;
    size_t sources = 25;
    int logons = kLogons;
  };
  const Scenario scenarios[] = {
      {"none", std::nullopt, 0, kManyLogons},
      {"200 stalled after X.224", testing::StallKind::kAfterRequest},
      {"200 stalled mid-ClientHello", testing::StallKind::kMidHello},
      {"5 bytes and close, burst", testing::StallKind::kShortClose},
      {"50 addresses after X.224", testing::StallKind::kAfterRequest, 50, kManyLogons},
      {"50 addresses mid-ClientHello", testing::StallKind::kMidHello, 50, kManyLogons},
      {"50 addresses after TLS handshake", testing::StallKind::kAfterHandshake, 50, kManyLogons},
  };
  double unflooded = 0;
  for (const Scenario& s : scenarios) {
    std::unique_ptr<testing::RdpFlood> flood;
    if (s.kind) {
      testing::FloodOptions o;
      o.server = machine.address();
      o.kind = *s.kind;
      o.connections = 200;
      o.sources = testing::FloodSources(s.sources);
      o.renew = true;
      flood = std::make_unique<testing::RdpFlood>(o);
      if (!flood->Start(&error)) {
        std::fprintf(stderr, "%s: %s\n", s.label, error.c_str());
        continue;
      }
    }
    std::this_thread::sleep_for(kSettle);
    Usage under = UsageOf(server.pid());
    const double cpu0 = CpuSeconds(server.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<double> times;
    for (int i = 0; i < s.logons; ++i) {
      if (std::optional<double> t = Logon(machine, display->name(), home)) times.push_back(*t);
      Usage now = UsageOf(server.pid());
      under.threads = std::max(under.threads, now.threads);
      under.fds = std::max(under.fds, now.fds);
      under.rss_kib = std::max(under.rss_kib, now.rss_kib);
    }
    const double cpu_percent =
        100 * (CpuSeconds(server.pid()) - cpu0) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t opened = flood ? flood->opened() : 0;
    flood.reset();
    std::this_thread::sleep_for(kSettle);
    if (!s.kind) unflooded = Median(times);
    PrintRow(s.label, times, s.logons, unflooded, under, cpu_percent, UsageOf(server.pid()),
             opened);
  }
  return 0;
}
