// lurra_bench [SECONDS]: the window handler's processor time while its desktop is idle, with 1,
// 10 and 50 windows, and the time from a window's move to its "UPD" on the channel (p50, p99).
// The handler runs in this process on the real clock over a real Xvfb with its window manager,
// the real process table of a session of 20 programs and the machine's registry; the channel
// and the terminal server's session answers are in-process stand-ins, so the per-tick
// connect-state query to the terminal server is not in the figures. Each figure stands beside
// a baseline measured in the same run: a bare loop that lists the same windows every 250 ms
// and the session's processes every second, and a bare poll of the moved window's rectangle.
// A last figure takes the whole road: Lurra as a program of a session of a real terminal server
// on loopback, the move seen when its UPD reaches the RDP test client.
// The machine is shared: figures are noisy.
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/accounts/account_store.h"
#include "platform/desktop/child_process.h"
#include "platform/desktop/tests/test_windows.h"
#include "platform/desktop/x_display.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "session/seamless_handler.h"
#include "session/session_process_list.h"
#include "session/tests/handler_fakes.h"
#include "shared/seamless_protocol.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/rdp_test_client.h"
#include "tests/support/temp_machine.h"
#include "tests/support/terminal_server.h"

namespace {

using namespace kavu;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The channel of the latency runs: the time each UPD of the watched window was written.
class TimedChannel final : public session::SeamlessChannel {
 public:
  bool SendSeamlessMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (message.rfind(prefix_, 0) == 0) updates_.push_back(Clock::now());
    return true;
  }
  std::unique_ptr<session::ChannelReader> OpenReader() override {
    return std::make_unique<session::ScriptedReader>();
  }
  void Watch(uint32_t window) {
    std::lock_guard<std::mutex> lock(mutex_);
    prefix_ = "UPD" + std::to_string(window) + "\x1B";
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_.size();
  }
  Clock::time_point last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_.back();
  }

 private:
  std::mutex mutex_;
  std::string prefix_ = "\x01";
  std::vector<Clock::time_point> updates_;
};

struct Bench {
  platform::Machine machine;
  std::unique_ptr<platform::XDisplay> display;
  std::vector<pid_t> programs;
  std::string app;
};

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// A pause before the next move at random, so that moves fall on every phase of the timer.
std::chrono::milliseconds RandomPause(std::mt19937& random) {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 550)(random));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Runs the handler on its own thread until `stop`; `ready` once its first round is done.
std::thread RunHandler(Bench& b, session::SeamlessChannel& channel, std::atomic<bool>& stop) {
  return std::thread([&b, &channel, &stop] {
    std::string error;
    std::unique_ptr<platform::XDesktop> desktop =
        platform::XDesktop::Open(b.display->name(), &error);
    platform::SqliteRegistry registry(b.machine);
    session::FakeSessionFacts facts;
    facts.initial_program = b.app;
    session::HandlerParts parts;
    parts.machine = &b.machine;
    parts.registry = &registry;
    parts.desktop = desktop.get();
    parts.facts = &facts;
    parts.channel = &channel;
    parts.clock = &platform::SystemClock::Instance();
    parts.watch_desktop = true;  // as Lurra runs it
    session::SeamlessHandler handler(std::move(parts), {});
    if (!handler.FormCreate()) return;
    while (!stop && handler.Step()) {
    }
  });
}

// The bare loop of the baseline: the same windows and processes at the handler's cadence.
std::thread RunBaseline(Bench& b, std::atomic<bool>& stop) {
  return std::thread([&b, &stop] {
    std::string error;
    std::unique_ptr<platform::XDesktop> desktop =
        platform::XDesktop::Open(b.display->name(), &error);
    std::vector<session::SessionProcess> snapshot;
    for (int tick = 0; !stop; ++tick) {
      desktop->TopLevelWindows();
      if (tick % 4 == 0) session::EnumerateSessionProcesses(b.machine, 7, &snapshot);
      std::this_thread::sleep_for(250ms);
    }
  });
}

double CpuMsOver(std::chrono::seconds span,
                 const std::function<std::thread(std::atomic<bool>&)>& start) {
  std::atomic<bool> stop{false};
  std::thread t = start(stop);
  std::this_thread::sleep_for(2s);  // past the first rounds, which report every window
  double before = bench::ProcessCpuMs();
  std::this_thread::sleep_for(span);
  double used = bench::ProcessCpuMs() - before;
  stop = true;
  t.join();
  return used;
}

std::optional<seamless::Report> NextReport(testing::RdpTestClient& client,
                                           std::chrono::milliseconds limit) {
  std::optional<std::string> m = client.Receive("SEAMLES", limit);
  if (!m) return std::nullopt;
  return seamless::ParseReport(*m);
}

// Moves of Lurra's window in a session over RDP, each timed until its UPD reaches the client.
void RdpRoad() {
  platform::MachineConfig config;
  config.name = "TS1";
  config.address = testing::UniqueServerAddress();
  testing::TempDir root;
  platform::Machine machine = testing::MachineIn(root, config);
  // Whatever of the machine is left at the end goes, by pid.
  testing::MachineReaper reaper(machine);
  platform::AccountStore accounts(machine, 1000);
  accounts.AddUser("alice", "secret");
  testing::ChildProcess server({testing::ProgramPath("kavu-termsrv").string(), "--run"},
                               {machine.RootEnvironmentEntry()});
  if (!testing::WaitUntilListening(machine.address(), 3389)) {
    std::printf("over RDP: the terminal server does not listen\n");
    return;
  }
  testing::RdpClientOptions o;
  o.host = machine.address();
  o.user = "alice";
  o.password = "secret";
  o.shell = testing::ProgramPath("lurra-test-app").string() + " Bench 100 100";
  o.remote_fx = false;
  o.channels = {"SEAMLES"};
  testing::RdpTestClient client(o);
  std::string error;
  if (!client.Connect(20s, &error) ||
      !testing::WaitUntil([&] { return client.ChannelOpen("SEAMLES"); }, 10s)) {
    std::printf("over RDP: no connection: %s\n", error.c_str());
    return;
  }
  // The session's Default desktop, where its program draws and Lurra looks: the Winlogon
  // desktop's processes name a display of their own.
  uint32_t session = 0;
  std::string display;
  testing::WaitUntil(
      [&] {
        std::vector<platform::SessionInfo> sessions = platform::SessionTable(machine).List();
        if (sessions.empty()) return false;
        session = sessions.front().id;
        display = platform::SessionDesktopDisplay(machine, session, "Default");
        return !display.empty();
      },
      20s);
  if (display.empty()) {
    std::printf("over RDP: the session has no Default desktop\n");
    return;
  }
  testing::ChildProcess lurra({testing::ProgramPath("lurra").string()},
                              {machine.RootEnvironmentEntry(),
                               "KAVU_SESSION=" + std::to_string(session), "DISPLAY=" + display});
  std::string id;
  for (auto end = Clock::now() + 20s; id.empty() && Clock::now() < end;) {
    std::optional<seamless::Report> r = NextReport(client, 1s);
    if (r && r->kind == seamless::ReportKind::kSet && r->title == "**Bench") id = r->window;
  }
  if (id.empty()) {
    std::printf("over RDP: the window was not reported\n");
    return;
  }
  const uint32_t window = static_cast<uint32_t>(std::stoul(id));
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  std::vector<double> to_client;
  std::mt19937 random(27);
  for (int i = 0; i < 60; ++i) {
    while (NextReport(client, 300ms)) {
    }
    const uint32_t xy[] = {static_cast<uint32_t>(200 + (i % 2) * 150), 250};
    const auto start = Clock::now();
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
    xcb_flush(c);
    for (auto end = start + 3s; Clock::now() < end;) {
      std::optional<seamless::Report> r = NextReport(client, 100ms);
      if (r && r->kind == seamless::ReportKind::kUpd && r->window == id &&
          std::abs(r->rect.left - static_cast<int>(xy[0])) <= 10) {
        to_client.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        break;
      }
    }
    std::this_thread::sleep_for(RandomPause(random));
  }
  xcb_disconnect(c);
  std::printf(
      "over RDP, move to UPD at the client: %zu of 60 moves, mean %.1f ms, p50 %.1f ms, p99 %.1f "
      "ms\n",
      to_client.size(), Mean(to_client), Percentile(to_client, 0.5), Percentile(to_client, 0.99));
  client.Disconnect();
  lurra.Stop();
  server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  bench::BenchDir dir;
  platform::MachineConfig config;
  config.name = "BENCH";
  std::string error;
  if (!platform::Machine::Create(dir.path() / "m", config, &error)) {
    std::fprintf(stderr, "lurra_bench: %s\n", error.c_str());
    return 1;
  }
  Bench b{*platform::Machine::Open(dir.path() / "m"), nullptr, {}, "/usr/bin/sleep 600"};
  b.display = platform::XDisplay::Start(platform::DisplayOptions{}, &error);
  if (!b.display) {
    std::fprintf(stderr, "lurra_bench: %s\n", error.c_str());
    return 1;
  }
  // The session: the published program and 19 others.
  for (int i = 0; i < 20; ++i) {
    platform::ChildLaunch launch;
    launch.argv = {"/usr/bin/sleep", "600"};
    launch.env = {b.machine.RootEnvironmentEntry(), "KAVU_SESSION=7"};
    b.programs.push_back(platform::SpawnChild(launch, &error));
  }

  std::printf("lurra_bench: %d s measured per figure, scaled to a minute (noisy: shared machine)\n",
              seconds);
  std::printf("%-8s %22s %22s\n", "windows", "handler ms CPU/min", "baseline ms CPU/min");
  platform::TestWindows windows(b.display->name());
  std::vector<uint32_t> made;
  for (int n : {1, 10, 50}) {
    while (static_cast<int>(made.size()) < n) {
      platform::TestWindowSpec spec;
      spec.net_name = "Window " + std::to_string(made.size());
      spec.x = 10 + static_cast<int>(made.size() % 10) * 90;
      spec.y = 10 + static_cast<int>(made.size() / 10) * 120;
      spec.width = 80;
      spec.height = 100;
      platform::AddIcon(&spec.net_icon, 32, 32, 0xFF204080);
      made.push_back(windows.Create(spec, true));
    }
    const double scale = 60.0 / seconds;
    session::FakeChannel channel;
    double handler = CpuMsOver(std::chrono::seconds(seconds), [&](std::atomic<bool>& stop) {
      return RunHandler(b, channel, stop);
    });
    double baseline = CpuMsOver(std::chrono::seconds(seconds),
                                [&](std::atomic<bool>& stop) { return RunBaseline(b, stop); });
    std::printf("%-8d %22.1f %22.1f\n", n, handler * scale, baseline * scale);
  }

  // Moves of one window, each waited for until its UPD is written.
  TimedChannel channel;
  const uint32_t moved = made.front();
  channel.Watch(moved);
  std::atomic<bool> stop{false};
  std::thread handler = RunHandler(b, channel, stop);
  std::this_thread::sleep_for(2s);
  xcb_connection_t* c = windows.connection();
  std::string display_name = b.display->name();
  std::unique_ptr<platform::XDesktop> poll = platform::XDesktop::Open(display_name, &error);
  std::vector<double> to_upd, to_seen;
  std::mt19937 random(11);
  for (int i = 0; i < 60; ++i) {
    const size_t before = channel.count();
    const uint32_t xy[] = {static_cast<uint32_t>(200 + (i % 2) * 150), 300};
    const auto start = Clock::now();
    xcb_configure_window(c, moved, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
    xcb_flush(c);
    // Baseline: the first moment a bare poll sees the new place.
    const auto limit = start + 3s;
    while (Clock::now() < limit) {
      std::optional<platform::WindowFacts> f = poll->Facts(moved);
      if (f && std::abs(f->rect.left - static_cast<int>(xy[0])) <= 10) break;
    }
    to_seen.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    while (channel.count() == before && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    if (channel.count() > before)
      to_upd.push_back(std::chrono::duration<double, std::milli>(channel.last() - start).count());
    std::this_thread::sleep_for(RandomPause(random));
  }
  stop = true;
  handler.join();
  std::printf(
      "move to UPD written: %zu moves, mean %.1f ms, p50 %.1f ms, p99 %.1f ms (baseline, move "
      "to a bare poll seeing it: p50 %.1f ms, p99 %.1f ms)\n",
      to_upd.size(), Mean(to_upd), Percentile(to_upd, 0.5), Percentile(to_upd, 0.99),
      Percentile(to_seen, 0.5), Percentile(to_seen, 0.99));
  for (pid_t pid : b.programs) platform::StopChild(pid, 100ms);
  b.display->Stop();
  RdpRoad();
  return 0;
}
