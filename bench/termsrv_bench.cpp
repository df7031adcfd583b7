// What one RDP client gets at 1024x768 from kavu-termsrv and, as the baseline in the same run,
// from freerdp-shadow-cli serving an Xvfb of its own:
// - frames per second, bytes per frame and the server's CPU per frame for three changes:
//   "picture", a full-screen photo-like picture that never repeats (a drifting gradient under
//   random grain), "alternate", the whole screen repainted with two colours in turn (a server
//   that samples more slowly than the repaints rightly sends nothing when it sees the same
//   colour again: it measures how often a server samples, not how fast it sends), and
//   "square", a moving 64x64 square;
// - the time from an X11 draw on the served display (a 64x64 square changing colour, drawn by
//   this program and taken as done once the X server has answered a request after it) to the
//   client's decoded picture showing it, p50/p99;
// - the memory that one idle session adds: every process it brings (display server, window
//   manager, its programs) and what the server itself grows by; for the baseline, the Xvfb and
//   the shadow server with their one client.
// Then, for kavu-termsrv alone (the baseline has no channel to its programs): the round trip of
// a 100-byte channel message from the client to a session program that sends it back, and the
// one-way time of a 100-byte message from a session program to the client, p50/p99. The
// machine is shared: the figures are noisy.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/desktop/x_connect.h"
#include "platform/desktop/x_display.h"
#include "platform/perfdata/proc_processes.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "tests/support/child_process.h"
#include "tests/support/rdp_test_client.h"
#include "tests/support/temp_machine.h"
#include "tests/support/terminal_server.h"

using namespace kavu;
using namespace std::chrono_literals;

namespace {

constexpr auto kWarmUp = 1s;
constexpr auto kMeasure = 4s;
constexpr int kLatencyRounds = 150;
constexpr uint16_t kOurPort = 33990, kShadowPort = 33991;

struct Figures {
  double fps = 0;
  double bytes_per_frame = 0;
  double cpu_ms_per_frame = 0;  // of the server process
  bool ok = false;
};

// Session `id` is past its logon: Active, with its Default desktop recorded and a program of
// the session drawing on it (the Winlogon desktop is shown until then).
bool AwaitDefaultDesktop(const platform::Machine& machine, uint32_t id) {
  return testing::WaitUntil(
      [&] {
        std::optional<platform::SessionInfo> s = platform::SessionTable(machine).Find(id);
        if (!s || s->state != platform::ConnectState::kActive || s->default_display.empty()) {
          return false;
        }
        for (pid_t pid : platform::SessionProcesses(machine, id)) {
          std::string display;
          if (platform::perf::ProcessEnvironmentValue(pid, "DISPLAY", &display) &&
              display == s->default_display) {
            return true;
          }
        }
        return false;
      },
      30s);
}

// User and system CPU time of a process so far, in milliseconds; 0 when it cannot be read.
double ProcessCpuMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `server`: the serving process, whose CPU is counted. `machine`: the terminal server's, whose
// session 1 must show its Default desktop first.
Figures Measure(testing::RdpClientOptions options, pid_t server,
                const platform::Machine* machine = nullptr) {
  Figures f;
  testing::RdpTestClient client(options);
  std::string error;
  if (!client.Connect(20s, &error)) {
    std::fprintf(stderr, "no connection: %s\n", error.c_str());
    return f;
  }
  if (machine && !AwaitDefaultDesktop(*machine, 1)) {
    std::fprintf(stderr, "session 1 never showed its Default desktop\n");
    return f;
  }
  f.ok = true;
  std::this_thread::sleep_for(kWarmUp);
  uint64_t frames0 = client.frames(), bytes0 = client.bytes_received();
  const double cpu0 = ProcessCpuMillis(server);
  std::this_thread::sleep_for(kMeasure);
  uint64_t frames = client.frames() - frames0, bytes = client.bytes_received() - bytes0;
  const double cpu = ProcessCpuMillis(server) - cpu0;
  f.cpu_ms_per_frame = frames > 0 ? cpu / static_cast<double>(frames) : 0;
  f.fps = static_cast<double>(frames) / std::chrono::duration<double>(kMeasure).count();
  f.bytes_per_frame = frames > 0 ? static_cast<double>(bytes) / static_cast<double>(frames) : 0;
  client.Disconnect();
  return f;
}

bool WaitForPort(const std::string& address, uint16_t port) {
  return testing::WaitUntil(
      [&] {
        return testing::RunProgram(
                   {"/usr/bin/bash", "-c",
                    "exec 2>/dev/null 3<>/dev/tcp/" + address + "/" + std::to_string(port)},
                   {}, 2s)
                   .exit_code == 0;
      },
      20s);
}

// kavu-termsrv of `machine` in the foreground on kOurPort; null when it does not listen.
std::unique_ptr<testing::ChildProcess> StartOurs(const platform::Machine& machine) {
  auto server = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{testing::ProgramPath("kavu-termsrv").string(), "--run", "--port",
                               std::to_string(kOurPort)},
      std::vector<std::string>{machine.RootEnvironmentEntry()});
  return WaitForPort(machine.address(), kOurPort) ? std::move(server) : nullptr;
}

// An Xvfb without a window manager, served by freerdp-shadow-cli on kShadowPort.
struct Shadow {
  std::unique_ptr<platform::XDisplay> display;
  std::unique_ptr<testing::ChildProcess> server;
};

std::unique_ptr<Shadow> StartShadow(const platform::Machine& machine,
                                    const std::filesystem::path& home) {
  auto shadow = std::make_unique<Shadow>();
  platform::DisplayOptions d;
  d.window_manager = false;
  std::string error;
  shadow->display = platform::XDisplay::Start(d, &error);
  if (!shadow->display) {
    std::fprintf(stderr, "no display: %s\n", error.c_str());
    return nullptr;
  }
  shadow->server = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{"/usr/bin/freerdp-shadow-cli", "/bind-address:" + machine.address(),
                               "/port:" + std::to_string(kShadowPort), "/sec:tls", "-auth"},
      std::vector<std::string>{"DISPLAY=" + shadow->display->name(), "HOME=" + home.string()});
  return WaitForPort(machine.address(), kShadowPort) ? std::move(shadow) : nullptr;
}

void Print(const char* server, const char* change, const Figures& f) {
  if (!f.ok) {
    std::printf("%-20s %-12s no connection\n", server, change);
    return;
  }
  std::printf("%-20s %-10s %8.1f fps %10.0f bytes/frame %7.2f ms server CPU/frame\n", server,
              change, f.fps, f.bytes_per_frame, f.cpu_ms_per_frame);
}

double Percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

void PrintTimes(const char* what, const std::vector<double>& micros, size_t asked) {
  if (micros.size() < asked / 2) {
    std::printf("%-44s only %zu of %zu seen\n", what, micros.size(), asked);
    return;
  }
  std::printf("%-44s %4zu of %4zu: p50 %8.0f us, p99 %8.0f us\n", what, micros.size(), asked,
              Percentile(micros, 50), Percentile(micros, 99));
}

double MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

bool Near(uint32_t a, uint32_t b) {
  for (int shift : {0, 8, 16}) {
    int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d > 40 || d < -40) return false;
  }
  return true;
}

// Turns a 64x64 square on `display` red and blue in turn; each time, from the X server's
// answer to a request sent after the draw until the client's decoded picture shows the new
// colour at the square's centre.
// `authority`: the display's Xauthority file, when it takes a cookie.
std::vector<double> DrawToDecodedFrame(const std::string& display, testing::RdpTestClient& client,
                                       const std::filesystem::path& authority = {}) {
  std::vector<double> micros;
  std::string error;
  xcb_connection_t* c = platform::ConnectDesktop(display, &error, authority);
  if (c == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", display.c_str());
    return micros;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t win = xcb_generate_id(c);
  constexpr int16_t kX = 400, kY = 300;
  const uint32_t values[] = {0x000000, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, kX, kY, 64, 64, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < kLatencyRounds; ++i) {
    const uint32_t colour = i % 2 == 0 ? 0xFF0000 : 0x0000FF;
    xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXEL, &colour);
    xcb_clear_area(c, 0, win, 0, 0, 0, 0);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    const double drawn = MonotonicMicros();
    bool seen = false;
    while (MonotonicMicros() - drawn < 2e6) {
      std::optional<uint32_t> p = client.Pixel(kX + 32, kY + 32);
      if (p && Near(*p, colour)) {
        seen = true;
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    if (seen) micros.push_back(MonotonicMicros() - drawn);
    // Spread the draws over the servers' frame ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + (i * 7) % 37));
  }
  xcb_disconnect(c);
  return micros;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
  }
  return 0;
}

std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> pids;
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
    if (ppid == parent) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

long TotalKiB(const std::vector<pid_t>& pids) {
  long kib = 0;
  for (pid_t pid : pids) kib += ResidentKiB(pid);
  return kib;
}

std::string ProcessName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The Default desktop of session 1, once the session shows it; empty when it never does.
std::string SessionDisplay(const platform::Machine& machine) {
  if (!AwaitDefaultDesktop(machine, 1)) return {};
  return platform::SessionDesktopDisplay(machine, 1, "Default");
}

testing::RdpClientOptions Client(const std::string& address, uint16_t port) {
  testing::RdpClientOptions o;
  o.host = address;
  o.port = port;
  o.user = o.password = "bench";
  return o;
}

struct Idle {
  std::vector<double> latency;
  size_t processes = 0;
  std::string names;
  long session_kib = 0;
  long server_growth_kib = -1;  // -1: the server's whole memory is in session_kib
  bool ok = false;
};

void PrintIdle(const char* server, const Idle& idle) {
  if (!idle.ok) {
    std::printf("%-20s no connection\n", server);
    return;
  }
  PrintTimes((std::string(server) + ": X11 draw to decoded frame").c_str(), idle.latency,
             kLatencyRounds);
  std::printf("%-20s idle session: %zu processes (%s), %ld KiB resident", server, idle.processes,
              idle.names.c_str(), idle.session_kib);
  if (idle.server_growth_kib >= 0) {
    std::printf("; the server grew %ld KiB\n", idle.server_growth_kib);
  } else {
    std::printf(" (server and display, whole)\n");
  }
}

Idle OursIdle(const platform::Machine& machine) {
  Idle idle;
  std::unique_ptr<testing::ChildProcess> server = StartOurs(machine);
  if (!server) return idle;
  std::this_thread::sleep_for(500ms);
  const long before = ResidentKiB(server->pid());
  testing::RdpClientOptions o = Client(machine.address(), kOurPort);
  o.shell = testing::ProgramPath("kavu-test-color-window").string() + " 0 0 16 16 808080";
  testing::RdpTestClient client(o);
  std::string error;
  if (!client.Connect(20s, &error)) {
    std::fprintf(stderr, "no connection: %s\n", error.c_str());
    return idle;
  }
  const std::string display = SessionDisplay(machine);
  if (display.empty()) return idle;
  idle.ok = true;
  std::this_thread::sleep_for(1s);
  std::vector<pid_t> pids = platform::SessionProcesses(machine, 1);
  // A child of the server may also be a process of the session: each pid counts once.
  for (pid_t pid : Children(server->pid())) pids.push_back(pid);
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  idle.processes = pids.size();
  for (pid_t pid : pids) idle.names += (idle.names.empty() ? "" : " ") + ProcessName(pid);
  idle.session_kib = TotalKiB(pids);
  idle.server_growth_kib = ResidentKiB(server->pid()) - before;
  idle.latency =
      DrawToDecodedFrame(display, client, testing::SessionDisplayAuthority(machine, 1, display));
  client.Disconnect();
  return idle;
}

Idle ShadowIdle(const platform::Machine& machine, const std::filesystem::path& home) {
  Idle idle;
  std::unique_ptr<Shadow> shadow = StartShadow(machine, home);
  if (!shadow) return idle;
  testing::RdpTestClient client(Client(machine.address(), kShadowPort));
  std::string error;
  if (!client.Connect(20s, &error)) {
    std::fprintf(stderr, "no connection: %s\n", error.c_str());
    return idle;
  }
  idle.ok = true;
  std::this_thread::sleep_for(1s);
  // The shadow server and its display: what serving one desktop costs there.
  idle.processes = 2;
  idle.names = "freerdp-shadow-cli Xvfb";
  idle.session_kib =
      ResidentKiB(shadow->server->pid()) + ResidentKiB(shadow->display->server_pid());
  idle.latency = DrawToDecodedFrame(shadow->display->name(), client);
  client.Disconnect();
  return idle;
}

// The session's echo program answers; what it sent before the first answer is drained.
bool AwaitEcho(testing::RdpTestClient& client, const char* channel) {
  bool ok = testing::WaitUntil(
      [&] {
        client.Send(channel, "ping");
        return client.Receive(channel, 200ms).has_value();
      },
      20s);
  while (client.Receive(channel, 300ms)) {
  }
  return ok;
}

int ChannelTimes(const platform::Machine& machine) {
  std::unique_ptr<testing::ChildProcess> server = StartOurs(machine);
  if (!server) return 1;
  testing::RdpClientOptions o = Client(machine.address(), kOurPort);
  o.channels = {"BENCH"};
  o.shell = testing::ProgramPath("kavu-test-channel-peer").string() + " echo BENCH";
  {
    testing::RdpTestClient client(o);
    std::string error;
    if (!client.Connect(20s, &error) || !AwaitEcho(client, "BENCH")) {
      std::fprintf(stderr, "no echo: %s\n", error.c_str());
      return 1;
    }
    const std::string message(100, 'm');
    std::vector<double> micros;
    constexpr int kRounds = 500;
    for (int i = 0; i < kRounds; ++i) {
      const double start = MonotonicMicros();
      client.Send("BENCH", message);
      if (!client.Receive("BENCH", 5s)) break;
      micros.push_back(MonotonicMicros() - start);
    }
    PrintTimes("kavu-termsrv: channel round trip, 100 bytes", micros, kRounds);
    client.Disconnect();
  }

  // A second session: its program stamps each message with the time of its write.
  constexpr int kMessages = 500;
  o.user = o.password = "bench2";
  o.shell = testing::ProgramPath("kavu-bench-channel-stamper").string() + " BENCH " +
            std::to_string(kMessages) + " 5 100";
  testing::RdpTestClient client(o);
  std::string error;
  if (!client.Connect(20s, &error)) {
    std::fprintf(stderr, "no connection: %s\n", error.c_str());
    return 1;
  }
  if (client.Receive("BENCH", 20s) != "ready") {
    std::fprintf(stderr, "the stamping program did not start\n");
    return 1;
  }
  client.Send("BENCH", "go");
  std::vector<double> micros;
  for (int i = 0; i < kMessages; ++i) {
    std::optional<std::string> m = client.Receive("BENCH", 5s);
    const double now = MonotonicMicros();
    if (!m || m->size() < 8) break;
    uint64_t ns = 0;
    for (int b = 0; b < 8; ++b) ns |= uint64_t{static_cast<uint8_t>((*m)[b])} << (8 * b);
    micros.push_back(now - static_cast<double>(ns) / 1e3);
  }
  PrintTimes("kavu-termsrv: channel, program to client", micros, kMessages);
  client.Disconnect();
  return 0;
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
  platform::AccountStore(machine, 1000).AddUser("bench2", "bench2");
  std::printf(
      "1024x768, RemoteFX, %lld s per figure after %lld s of warm-up (noisy: shared machine)\n",
      static_cast<long long>(kMeasure.count()), static_cast<long long>(kWarmUp.count()));

  for (const char* change : {"picture", "alternate", "square"}) {
    Figures ours, shadow;
    if (std::unique_ptr<testing::ChildProcess> server = StartOurs(machine)) {
      testing::RdpClientOptions o = Client(config.address, kOurPort);
      o.shell = animator + " " + change;
      ours = Measure(o, server->pid(), &machine);
    }
    if (std::unique_ptr<Shadow> server = StartShadow(machine, dir.path())) {
      testing::ChildProcess anim({animator, change}, {"DISPLAY=" + server->display->name()});
      shadow = Measure(Client(config.address, kShadowPort), server->server->pid());
    }
    Print("kavu-termsrv", change, ours);
    Print("freerdp-shadow-cli", change, shadow);
  }

  PrintIdle("kavu-termsrv", OursIdle(machine));
  PrintIdle("freerdp-shadow-cli", ShadowIdle(machine, dir.path()));
  return ChannelTimes(machine);
}
