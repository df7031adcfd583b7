// The launch road, timed. From Connect to the first correct pixels of a session's program: the
// client's RDP control straight to kavu-termsrv and through the client's TLS tunnel and Wendra,
// and `tavik RDP launch-file` (the program, on a workstation with an Xvfb of its own) in a fixed
// window and seamless; the seamless launch counts once the program's window shows inside its
// reported rectangle and the workstation's own background beside it. The baseline is xfreerdp
// logging on to the same server with the same program as a full desktop (its screen, an Xvfb of
// its own, is watched for the program's colour). The server loads the logon library, which starts
// Lurra to report the session's windows. Each round logs on afresh: the session is logged off
// between rounds.
//
// Then the window's moves, at random intervals: the bench moves the program's window on the
// session's display and times the seamless session window's shape (XShape) and the
// workstation's screen following it, beside the same moves seen on xfreerdp's full desktop.
//
// The machine is shared with other work: the figures are noisy; p50 of the rounds is the figure.
//
//   launch_road_bench [rounds] [moves per round]
#include <signal.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "client/launch/launch_file.h"
#include "client/tunnel/relay_tunnel.h"
#include "platform/accounts/account_store.h"
#include "platform/desktop/child_process.h"
#include "platform/desktop/x_capture.h"
#include "platform/desktop/x_connect.h"
#include "platform/desktop/x_display.h"
#include "platform/rdp/rdp_control.h"
#include "platform/rdp/tests/pump_until.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_table.h"
#include "platform/sessions/wts_api.h"
#include "platform/termsrv/termsrv_config.h"
#include "relay/relay_settings.h"
#include "shared/db_file_container.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/temp_machine.h"
#include "tests/support/terminal_server.h"

using namespace kavu;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kX = 120, kY = 80, kW = 200, kH = 150;
// Where the moves take the window, and back: apart, so that each place is left wholly.
constexpr int kMovedX = 600, kMovedY = 500;
constexpr char kTitle[] = "color FF8000";
// The workstation's own background, which no session shows.
constexpr uint32_t kBackground = 0x2040A0;

bool Orange(uint32_t rgb) {
  int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return r > 230 && g > 100 && g < 156 && b < 30;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Polls `done` every millisecond until it holds or `limit` passes: the waits below time
// changes of a few milliseconds.
template <typename F>
bool PollUntil(F done, std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool Listens(const std::string& address, uint16_t port) {
  return testing::WaitUntil(
      [&] {
        return testing::RunProgram({"/usr/bin/bash", "-c",
                                    "exec 3<>/dev/tcp/" + address + "/" + std::to_string(port)},
                                   {}, 2s)
                   .exit_code == 0;
      },
      20s);
}

// Logs every session of the machine off through the terminal server, as its administrator, and
// waits until they have gone: a session left disconnected would be reconnected to by the next
// logon of the same user.
void LogOffAll(const platform::Machine& machine) {
  setenv("KAVU_ROOT", machine.root().c_str(), 1);
  platform::SessionTable table(machine);
  for (const platform::SessionInfo& s : table.List())
    platform::WTSLogoffSession(platform::WTS_CURRENT_SERVER_HANDLE, s.id, true);
  unsetenv("KAVU_ROOT");
  if (!testing::WaitUntil([&] { return table.List().empty(); }, 20s))
    std::fprintf(stderr, "a session was not logged off\n");
}

std::string WindowName(xcb_connection_t* c, xcb_window_t w) {
  xcb_get_property_reply_t* p = xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
  std::string name;
  if (p != nullptr)
    name.assign(static_cast<const char*>(xcb_get_property_value(p)),
                xcb_get_property_value_length(p));
  std::free(p);
  return name;
}

// The viewable child of the root named `name`, or none.
xcb_window_t FindTopLevel(xcb_connection_t* c, xcb_window_t root, const std::string& name) {
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (tree == nullptr) return XCB_WINDOW_NONE;
  xcb_window_t found = XCB_WINDOW_NONE;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_WINDOW_NONE; ++i) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
    if (a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE &&
        WindowName(c, children[i]) == name)
      found = children[i];
    std::free(a);
  }
  std::free(tree);
  return found;
}

// One X connection to a display the bench reads or changes.
class XConnection {
 public:
  // With `authority`, the display's cookie comes from that Xauthority file.
  explicit XConnection(const std::string& display, const std::filesystem::path& authority = {}) {
    std::string error;
    c_ = platform::ConnectDesktop(display, &error, authority);
    if (c_ != nullptr) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XConnection() {
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  bool ok() const { return root_ != XCB_WINDOW_NONE; }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  // A round trip: what was sent has reached the server.
  void Sync() const { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
};

// A workstation's or a full-desktop client's screen: an Xvfb of the bench's own without a
// window manager, its root painted kBackground, and pictures of it.
class Screen {
 public:
  static std::unique_ptr<Screen> Start(int width, int height) {
    platform::DisplayOptions options;
    options.window_manager = false;
    options.width = width;
    options.height = height;
    std::string error;
    auto screen = std::unique_ptr<Screen>(new Screen);
    screen->display_ = platform::XDisplay::Start(options, &error);
    if (!screen->display_) return nullptr;
    screen->x_ = std::make_unique<XConnection>(screen->display_->name());
    screen->capture_ = platform::XCapture::Open(screen->display_->name(), &error);
    if (!screen->x_->ok() || !screen->capture_) return nullptr;
    xcb_connection_t* c = screen->x_->get();
    xcb_change_window_attributes(c, screen->x_->root(), XCB_CW_BACK_PIXEL, &kBackground);
    xcb_clear_area(c, 0, screen->x_->root(), 0, 0, 0, 0);
    screen->x_->Sync();
    return screen;
  }

  const std::string& name() const { return display_->name(); }
  const XConnection& x() const { return *x_; }
  bool Grab() {
    std::string error;
    return capture_->Grab(&changed_, &error);
  }
  uint32_t Pixel(int x, int y) const {
    const uint8_t* p = capture_->pixels() + static_cast<size_t>(y) * capture_->stride() + x * 4;
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
  // The program's colour at the centre of the window at x,y.
  bool ShowsWindowAt(int x, int y) const { return Orange(Pixel(x + kW / 2, y + kH / 2)); }
  // The window at x,y and the workstation's background close by on every side.
  bool ShowsWindowAloneAt(int x, int y) const {
    return ShowsWindowAt(x, y) && Pixel(x - 8, y + kH / 2) == kBackground &&
           Pixel(x + kW + 8, y + kH / 2) == kBackground &&
           Pixel(x + kW / 2, y - 8) == kBackground && Pixel(x + kW / 2, y + kH + 8) == kBackground;
  }

 private:
  Screen() = default;
  std::unique_ptr<platform::XDisplay> display_;
  std::unique_ptr<XConnection> x_;
  std::unique_ptr<platform::XCapture> capture_;
  std::vector<platform::CaptureRect> changed_;
};

// The program's window on the display of the machine's first session, moved by X calls.
class SessionWindowMover {
 public:
  explicit SessionWindowMover(const platform::Machine& machine) {
    std::string display;
    uint32_t id = 0;
    testing::WaitUntil(
        [&] {
          std::vector<platform::SessionInfo> sessions = platform::SessionTable(machine).List();
          if (!sessions.empty()) {
            id = sessions.front().id;
            display = platform::SessionDesktopDisplay(machine, id, "Default");
          }
          return !display.empty();
        },
        10s);
    if (display.empty()) return;
    x_ = std::make_unique<XConnection>(display,
                                       testing::SessionDisplayAuthority(machine, id, display));
    if (x_->ok()) window_ = FindTopLevel(x_->get(), x_->root(), kTitle);
  }
  bool ok() const { return window_ != XCB_WINDOW_NONE; }
  void Move(int x, int y) {
    const uint32_t place[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    xcb_configure_window(x_->get(), window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    x_->Sync();
  }

 private:
  std::unique_ptr<XConnection> x_;
  xcb_window_t window_ = XCB_WINDOW_NONE;
};

// Whether the session window's bounding shape, in root coordinates, holds the whole window at
// x,y and nothing of the place it left at from_x,from_y.
bool ShapeFollows(const XConnection& x, xcb_window_t window, int at_x, int at_y, int from_x,
                  int from_y) {
  xcb_connection_t* c = x.get();
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
  xcb_shape_get_rectangles_reply_t* r = xcb_shape_get_rectangles_reply(
      c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_BOUNDING), nullptr);
  bool holds = false, left = true;
  if (g != nullptr && r != nullptr) {
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r);
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r); ++i) {
      const int l = g->x + rects[i].x, t = g->y + rects[i].y;
      const int right = l + rects[i].width, bottom = t + rects[i].height;
      holds = holds || (l <= at_x && t <= at_y && right >= at_x + kW && bottom >= at_y + kH);
      left = left && !(from_x + kW / 2 >= l && from_x + kW / 2 < right && from_y + kH / 2 >= t &&
                       from_y + kH / 2 < bottom);
    }
  }
  std::free(g);
  std::free(r);
  return holds && left;
}

struct Figures {
  std::vector<double> shape, screen;
};

// Moves the program's window back and forth `moves` times; for each, the time until the
// session window's shape follows (when there is one) and, with `watch_screen`, until the
// workstation's screen shows the window at its new place and not at the old. A move that is not
// followed within 10 s ends the series.
void TimeMoves(const platform::Machine& server, Screen& screen, xcb_window_t session_window,
               bool watch_screen, int moves, Figures* out) {
  SessionWindowMover mover(server);
  if (!mover.ok()) {
    std::fprintf(stderr, "the program's window is not on the session's display\n");
    return;
  }
  // Apart by a random pause: back to back, each move would start just after the round that
  // reported the one before, on one phase of the handler's timer.
  std::mt19937 random(static_cast<uint32_t>(out->shape.size() + out->screen.size()) + 1);
  std::uniform_int_distribution<int> pause_ms(50, 550);
  for (int i = 0; i < moves; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    const bool away = i % 2 == 0;
    const int to_x = away ? kMovedX : kX, to_y = away ? kMovedY : kY;
    const int from_x = away ? kX : kMovedX, from_y = away ? kY : kMovedY;
    const Clock::time_point start = Clock::now();
    mover.Move(to_x, to_y);
    if (session_window != XCB_WINDOW_NONE) {
      if (!PollUntil(
              [&] { return ShapeFollows(screen.x(), session_window, to_x, to_y, from_x, from_y); },
              10s))
        return;
      out->shape.push_back(Ms(Clock::now() - start));
    }
    if (!watch_screen) continue;
    if (!PollUntil(
            [&] {
              return screen.Grab() && screen.ShowsWindowAt(to_x, to_y) &&
                     !screen.ShowsWindowAt(from_x, from_y);
            },
            10s))
      return;
    out->screen.push_back(Ms(Clock::now() - start));
  }
}

void Report(const char* road, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-48s no successful round\n", road);
    return;
  }
  std::sort(ms.begin(), ms.end());
  const size_t p90 = (ms.size() * 9 + 9) / 10 - 1;  // nearest rank
  std::printf("%-48s p50 %7.1f ms   p90 %7.1f   min %7.1f   max %7.1f   (%zu)\n", road,
              ms[ms.size() / 2], ms[p90], ms.front(), ms.back(), ms.size());
}

// The moves' figures: their mean and p99 too, which the goal for moves is set on.
void ReportMoves(const char* road, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-48s no successful move\n", road);
    return;
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  const size_t p99 = (ms.size() * 99 + 99) / 100 - 1;  // nearest rank
  std::printf("%-48s mean %6.1f ms   p50 %6.1f   p99 %6.1f   max %6.1f   (%zu)\n", road,
              sum / static_cast<double>(ms.size()), ms[ms.size() / 2], ms[p99], ms.back(),
              ms.size());
}

// The hidden lines of a launch file.
std::string Hide(std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : text) {
    uint8_t b = c ^ client::kDefaultHiddenLineMask;
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int moves = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  testing::TempDir dir;
  platform::MachineConfig config;
  config.name = "TS1";
  config.address = "127.201." + std::to_string(getpid() % 250) + ".1";
  platform::Machine machine = testing::MachineIn(dir, config);
  testing::MachineReaper reaper(machine);
  platform::AccountStore(machine, 1000).AddUser("alice", "secret");
  const std::string program = testing::ProgramPath("kavu-test-color-window").string() + " " +
                              std::to_string(kX) + " " + std::to_string(kY) + " " +
                              std::to_string(kW) + " " + std::to_string(kH) + " FF8000";
  const std::vector<std::string> env = {machine.RootEnvironmentEntry()};

  // Wendra beside the terminal server, as its service; Winlogon loads the logon library.
  const uint16_t tls_port = 13389;
  {
    platform::SqliteRegistry registry(machine);
    platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                             relay::kPortValue, std::to_string(tls_port));
    platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kWinlogonKey,
                             "GinaDLL", "kavu.dll");
    CreateContainer(machine.StorePath().string());
  }
  testing::ChildProcess termsrv({testing::ProgramPath("kavu-termsrv").string(), "--run"}, env);
  testing::RunProgram({testing::ProgramPath("wendra").string(), "/INSTALL"}, env);
  testing::RunProgram({testing::ProgramPath("kavu-sc").string(), "start", "KAVUTRANSEC", "--wait"},
                      env);
  if (!Listens(config.address, 3389) || !Listens(config.address, tls_port)) {
    std::fprintf(stderr, "the servers did not come up\n");
    return 1;
  }

  auto control_round = [&](bool tunnel) -> double {
    testing::FakeResolver resolver;
    resolver.Add("TS1", config.address);
    RelayLog log(dir.path() / "tavik.txt", " >  ");
    client::TunnelShared shared;
    client::TunnelSettings ts;
    ts.address_rule = platform::AddressRule("127.201." + std::to_string(getpid() % 250) + ".9");
    ts.resolver = &resolver;
    ts.target = "TS1";
    ts.tls_port = tls_port;
    ts.ignore_global_registry = true;
    client::TTCPRDPDaemon daemon(ts, shared, log);
    platform::IRdpControl control;
    platform::RdpSettings& s = control.settings();
    s.server = tunnel ? "TS1" : config.address;
    s.user_name = "alice";
    s.clear_text_password = "secret";
    s.start_program = program;
    s.desktop_width = 1024;
    s.desktop_height = 768;
    s.certificate_store = dir.path() / "certs";
    bool ended = false;
    control.on_disconnected = [&](int) { ended = true; };
    const Clock::time_point start = Clock::now();
    if (tunnel) {
      if (!client::StartRelayTunnel(daemon, shared, &s)) return -1;
      daemon.ExpectConnection();
    }
    control.Connect();
    bool seen = testing::PumpUntil(
        [&] {
          const QImage& p = control.picture();
          return ended || (!p.isNull() && Orange(p.pixel(kX + kW / 2, kY + kH / 2)));
        },
        60s);
    double ms = seen && !ended ? Ms(Clock::now() - start) : -1;
    control.Disconnect();
    testing::PumpUntil([&] { return ended; }, 20s);
    return ms;
  };

  Figures baseline_moves;
  auto xfreerdp_round = [&]() -> double {
    std::unique_ptr<Screen> screen = Screen::Start(1024, 768);
    if (!screen) return -1;
    testing::TempDir home;
    const Clock::time_point start = Clock::now();
    testing::ChildProcess xfreerdp(
        {"/usr/bin/xfreerdp", "/v:" + config.address, "/u:alice", "/p:secret", "/shell:" + program,
         "/cert:ignore", "/size:1024x768"},
        {"DISPLAY=" + screen->name(), "HOME=" + home.path().string()});
    bool seen = PollUntil([&] { return screen->Grab() && screen->ShowsWindowAt(kX, kY); }, 60s);
    if (!seen) return -1;
    const double ms = Ms(Clock::now() - start);
    TimeMoves(machine, *screen, XCB_WINDOW_NONE, true, moves, &baseline_moves);
    return ms;
  };

  // The program: `tavik RDP launch-file` on a workstation of its own with its own Xvfb, to the
  // pixel on that screen; in a fixed 1024x768 window at 0,0, or seamless.
  platform::MachineConfig ws_config;
  ws_config.name = "WS1";
  ws_config.address = "127.201." + std::to_string(getpid() % 250) + ".8";
  platform::Machine workstation = testing::MachineIn(dir, ws_config);
  Figures seamless_moves;
  std::vector<double> seamless_mask;
  auto tavik_round = [&](bool seamless) -> double {
    std::unique_ptr<Screen> screen = Screen::Start(1280, 1024);
    if (!screen) return -1;
    testing::TempDir home;
    // The file is deleted once its hidden lines are read: a new one each round.
    std::filesystem::path file = home.path() / "Paint.tavik";
    std::ofstream out(file);
    out << config.address << "\r\n" << program << "\r\n/tmp\r\n";
    if (seamless)
      out << "1\r\n";
    else
      out << "0\r\n0\r\n0\r\n1024\r\n768\r\n";
    out << Hide("alice\\TS1") << "\r\n" << Hide("secret") << "\r\n";
    out.close();
    const Clock::time_point start = Clock::now();
    testing::ChildProcess tavik({testing::ProgramPath("tavik").string(), "RDP", file.string()},
                                {workstation.RootEnvironmentEntry(), "DISPLAY=" + screen->name(),
                                 "QT_QPA_PLATFORM=xcb", "HOME=" + home.path().string()});
    // Seamless, the session window's first region comes before its pixels, and is timed too.
    xcb_window_t window = XCB_WINDOW_NONE;
    if (seamless) {
      const bool masked = PollUntil(
          [&] {
            if (window == XCB_WINDOW_NONE)
              window = FindTopLevel(screen->x().get(), screen->x().root(), "SeamlessWindow");
            return window != XCB_WINDOW_NONE &&
                   ShapeFollows(screen->x(), window, kX, kY, kMovedX, kMovedY);
          },
          60s);
      if (!masked) {
        std::fprintf(stderr, "the session window was not masked to the program's window\n");
        return -1;
      }
      seamless_mask.push_back(Ms(Clock::now() - start));
    }
    const bool seen = PollUntil(
        [&] {
          if (!screen->Grab()) return false;
          return seamless ? screen->ShowsWindowAloneAt(kX, kY) : screen->ShowsWindowAt(kX, kY);
        },
        60s);
    if (!seen)
      std::fprintf(stderr, "the screen shows %06x inside, %06x %06x %06x %06x beside\n",
                   screen->Pixel(kX + kW / 2, kY + kH / 2), screen->Pixel(kX - 8, kY + kH / 2),
                   screen->Pixel(kX + kW + 8, kY + kH / 2), screen->Pixel(kX + kW / 2, kY - 8),
                   screen->Pixel(kX + kW / 2, kY + kH + 8));
    const double ms = seen ? Ms(Clock::now() - start) : -1;
    // The mask follows moves whether or not the pixels came; the screen is timed when they did.
    if (seamless) TimeMoves(machine, *screen, window, seen, moves, &seamless_moves);
    LogOffAll(machine);
    // The launch ends with its session; a tavik still running would keep its session marker.
    if (tavik.Wait(20s) != 0) std::fprintf(stderr, "tavik did not end with its session\n");
    return ms;
  };

  // Progress on stderr, so that a round that does not come up shows where it stands.
  const Clock::time_point begin = Clock::now();
  auto note = [&](const char* road, double ms) {
    std::fprintf(stderr, "[%6.1f s] %s: %s\n", Ms(Clock::now() - begin) / 1000, road,
                 ms >= 0 ? (std::to_string(static_cast<int>(ms)) + " ms").c_str() : "failed");
  };
  std::vector<double> direct, tunnelled, baseline, fixed_road, seamless_road;
  const bool have_xfreerdp = !platform::FindProgram("xfreerdp").empty();
  auto run = [&](const char* road, const std::function<double()>& round,
                 std::vector<double>* figures) {
    const double ms = round();
    note(road, ms);
    if (ms >= 0) figures->push_back(ms);
    LogOffAll(machine);
  };
  note("servers up", 0);
  for (int i = 0; i < rounds; ++i) {
    run(
        "control direct", [&] { return control_round(false); }, &direct);
    run(
        "control tunnel", [&] { return control_round(true); }, &tunnelled);
    run(
        "tavik fixed", [&] { return tavik_round(false); }, &fixed_road);
    run(
        "tavik seamless", [&] { return tavik_round(true); }, &seamless_road);
    if (have_xfreerdp) run("xfreerdp", xfreerdp_round, &baseline);
  }
  std::printf("Connect to the program's first correct pixel, fresh logon each round\n");
  Report("RDP control, direct, 1024x768", direct);
  Report("RDP control, TLS tunnel + Wendra, 1024x768", tunnelled);
  Report("tavik RDP launch-file, fixed window 1024x768", fixed_road);
  Report("tavik RDP launch-file, seamless: first region", seamless_mask);
  Report("tavik RDP launch-file, seamless 1280x992", seamless_road);
  Report("baseline: xfreerdp full desktop 1024x768", baseline);
  std::printf("A move of the program's window on the session to the workstation following it\n");
  ReportMoves("seamless: session window's shape", seamless_moves.shape);
  ReportMoves("seamless: workstation's screen", seamless_moves.screen);
  ReportMoves("baseline: xfreerdp full desktop's screen", baseline_moves.screen);
  testing::RunProgram({testing::ProgramPath("kavu-sc").string(), "stop", "KAVUTRANSEC", "--wait"},
                      env);
  return 0;
}
