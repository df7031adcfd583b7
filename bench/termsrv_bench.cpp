// Frames per second and bytes per frame that one RDP client receives at 1024x768 for a
// full-screen change and for a moving 64x64 square: from kavu-termsrv (a session running the
// animator) and, as the baseline in the same run, from freerdp-shadow-cli serving an Xvfb
// with the same animator. Then the round trip of a 100-byte channel message from the client
// to a session program that sends it back (p50/p99; the baseline has no such channel). The
// machine is shared: the figures are noisy.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/desktop/x_display.h"
#include "platform/sessions/session_processes.h"
#include "tests/support/child_process.h"
#include "tests/support/rdp_test_client.h"
#include "tests/support/temp_machine.h"

using namespace kavu;
using namespace std::chrono_literals;

namespace {

constexpr auto kWarmUp = 1s;
constexpr auto kMeasure = 4s;

struct Figures {
  double fps = 0;
  double bytes_per_frame = 0;
  bool ok = false;
};

Figures Measure(testing::RdpClientOptions options) {
  Figures f;
  testing::RdpTestClient client(options);
  std::string error;
  if (!client.Connect(20s, &error)) {
    std::fprintf(stderr, "no connection: %s\n", error.c_str());
    return f;
  }
  f.ok = true;
  std::this_thread::sleep_for(kWarmUp);
  uint64_t frames0 = client.frames(), bytes0 = client.bytes_received();
  std::this_thread::sleep_for(kMeasure);
  uint64_t frames = client.frames() - frames0, bytes = client.bytes_received() - bytes0;
  f.fps = static_cast<double>(frames) / std::chrono::duration<double>(kMeasure).count();
  f.bytes_per_frame = frames > 0 ? static_cast<double>(bytes) / static_cast<double>(frames) : 0;
  client.Disconnect();
  return f;
}

bool WaitForPort(const std::string& address, uint16_t port) {
  return testing::WaitUntil(
      [&] {
        return testing::RunProgram({"/usr/bin/bash", "-c",
                                    "exec 3<>/dev/tcp/" + address + "/" + std::to_string(port)},
                                   {}, 2s)
                   .exit_code == 0;
      },
      20s);
}

void Print(const char* server, const char* change, const Figures& f) {
  if (!f.ok) {
    std::printf("%-20s %-12s no connection\n", server, change);
    return;
  }
  std::printf("%-20s %-12s %8.1f fps %12.0f bytes/frame\n", server, change, f.fps,
              f.bytes_per_frame);
}

}  // namespace

int main() {
  // The library's own notes would bury the figures.
  setenv("WLOG_LEVEL", "ERROR", 0);
  const std::string animator = testing::ProgramPath("kavu-bench-animator").string();
  testing::TempDir dir;
  platform::MachineConfig config;
  config.name = "TS1";
  config.address = "127.77." + std::to_string(getpid() % 250) + ".1";
  platform::Machine machine = testing::MachineIn(dir, config);
  platform::AccountStore(machine, 1000).AddUser("bench", "bench");
  std::printf(
      "1024x768, RemoteFX, %lld s per figure after %lld s of warm-up (noisy: shared machine)\n",
      static_cast<long long>(kMeasure.count()), static_cast<long long>(kWarmUp.count()));

  for (const char* change : {"full", "square"}) {
    Figures ours, shadow;
    {
      testing::ChildProcess server(
          {testing::ProgramPath("kavu-termsrv").string(), "--run", "--port", "33990"},
          {machine.RootEnvironmentEntry()});
      if (WaitForPort(config.address, 33990)) {
        testing::RdpClientOptions o;
        o.host = config.address;
        o.port = 33990;
        o.user = o.password = "bench";
        o.shell = animator + " " + change;
        ours = Measure(o);
      }
    }
    {
      platform::DisplayOptions d;
      d.window_manager = false;
      std::string error;
      std::unique_ptr<platform::XDisplay> display = platform::XDisplay::Start(d, &error);
      if (!display) {
        std::fprintf(stderr, "no display: %s\n", error.c_str());
        return 1;
      }
      const std::string env_display = "DISPLAY=" + display->name();
      testing::ChildProcess anim({animator, change}, {env_display});
      testing::ChildProcess server(
          {"/usr/bin/freerdp-shadow-cli", "/bind-address:" + config.address, "/port:33991",
           "/sec:tls", "-auth"},
          {env_display, "HOME=" + dir.path().string()});
      if (WaitForPort(config.address, 33991)) {
        testing::RdpClientOptions o;
        o.host = config.address;
        o.port = 33991;
        o.user = o.password = "bench";
        shadow = Measure(o);
      }
    }
    Print("kavu-termsrv", change, ours);
    Print("freerdp-shadow-cli", change, shadow);
  }

  testing::ChildProcess server(
      {testing::ProgramPath("kavu-termsrv").string(), "--run", "--port", "33990"},
      {machine.RootEnvironmentEntry()});
  if (!WaitForPort(config.address, 33990)) return 1;
  testing::RdpClientOptions o;
  o.host = config.address;
  o.port = 33990;
  o.user = o.password = "bench";
  o.channels = {"BENCH"};
  o.shell = testing::ProgramPath("kavu-test-channel-peer").string() + " echo BENCH";
  testing::RdpTestClient client(o);
  std::string error;
  if (!client.Connect(20s, &error)) {
    std::fprintf(stderr, "no connection: %s\n", error.c_str());
    return 1;
  }
  // The echo program opens its end once the session runs.
  testing::WaitUntil(
      [&] {
        client.Send("BENCH", "ping");
        return client.Receive("BENCH", 200ms).has_value();
      },
      20s);
  while (client.Receive("BENCH", 300ms)) {
  }
  const std::string message(100, 'm');
  std::vector<double> micros;
  for (int i = 0; i < 500; ++i) {
    auto start = std::chrono::steady_clock::now();
    client.Send("BENCH", message);
    if (!client.Receive("BENCH", 5s)) break;
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  if (micros.size() < 100) {
    std::printf("channel round trip: only %zu answers\n", micros.size());
    return 1;
  }
  std::printf("channel round trip, 100 bytes, %zu messages: p50 %.0f us, p99 %.0f us\n",
              micros.size(), micros[micros.size() / 2], micros[micros.size() * 99 / 100]);

  // What the idle session adds: its display server and window manager (children of the
  // terminal server) and its programs.
  std::this_thread::sleep_for(1s);
  std::vector<pid_t> pids = platform::SessionProcesses(machine, 1);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    char state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == server.pid()) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  long total_kb = 0;
  for (pid_t pid : pids) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("VmRSS:", 0) == 0) total_kb += std::stol(l.substr(6));
    }
  }
  std::printf(
      "idle session: %zu processes, %ld KiB resident (the server's own memory not counted)\n",
      pids.size(), total_kb);
  return 0;
}
