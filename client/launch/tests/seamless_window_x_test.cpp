// The session window's mask and taskbar entries on a real X server of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "client/launch/control_setup.h"
#include "client/launch/launch_file.h"
#include "client/launch/session_window.h"
#include "platform/accounts/account_store.h"
#include "platform/desktop/x_capture.h"
#include "platform/rdp/tests/pump_until.h"
#include "shared/seamless_protocol.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_rdp_backend.h"
#include "tests/support/fake_registry.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/temp_machine.h"
#include "tests/support/terminal_server.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::client {
namespace {

using namespace std::chrono_literals;
using seamless::Rect;

constexpr QRgb kRemote = 0xFFC02080;  // the remote desktop's colour

class SeamlessWindowXTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::DisplayOptions options;
    options.window_manager = false;
    testing::StartTestDisplay(options, &display_);
    if (!display_) return;
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "seamless_window_x_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
    if (display_) display_->Stop();
    display_.reset();
  }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display";
    std::string error;
    capture_ = platform::XCapture::Open(display_->name(), &error);
    ASSERT_NE(capture_, nullptr) << error;
    ASSERT_TRUE(Grab());
    background_ = Pixel(5, 5);
  }

  bool Grab() {
    std::vector<platform::CaptureRect> changed;
    std::string error;
    return capture_->Grab(&changed, &error);
  }
  uint32_t Pixel(int x, int y) const {
    const uint8_t* p = capture_->pixels() + y * capture_->stride() + x * 4;
    return 0xFF000000u | (p[2] << 16) | (p[1] << 8) | p[0];
  }
  // Waits until the screen shows the remote colour at every `inside` point and the
  // background at every `outside` point.
  bool ScreenShows(std::vector<QPoint> inside, std::vector<QPoint> outside) {
    return testing::PumpUntil(
        [&] {
          if (!Grab()) return false;
          for (QPoint p : inside)
            if (Pixel(p.x(), p.y()) != kRemote) return false;
          for (QPoint p : outside)
            if (Pixel(p.x(), p.y()) != background_) return false;
          return true;
        },
        5s);
  }

  // The window's bounding shape as the X server keeps it.
  static QRegion ServerShape(WId window) {
    QRegion region;
    xcb_connection_t* c = xcb_connect(display_->name().c_str(), nullptr);
    auto* reply = xcb_shape_get_rectangles_reply(
        c, xcb_shape_get_rectangles(c, static_cast<xcb_window_t>(window), XCB_SHAPE_SK_BOUNDING),
        nullptr);
    if (reply) {
      xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply);
      for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply); ++i)
        region += QRect(r[i].x, r[i].y, r[i].width, r[i].height);
      free(reply);
    }
    xcb_disconnect(c);
    return region;
  }

  std::unique_ptr<SessionWindow> MakeWindow(testing::FakeRdpBackend** backend) {
    auto fake = std::make_unique<testing::FakeRdpBackend>();
    *backend = fake.get();
    SessionWindowParts parts;
    parts.registry = &registry_;
    parts.settings.server_name = "ts1";
    parts.settings.seamless = true;
    parts.settings.window = {0, 0, 1024, 736};
    parts.control_settings.server = "ts1";
    parts.backend = std::move(fake);
    parts.exit_now = [](int) {};
    return std::make_unique<SessionWindow>(std::move(parts));
  }

  static inline std::unique_ptr<platform::XDisplay> display_;
  static inline QApplication* app_ = nullptr;
  std::unique_ptr<platform::XCapture> capture_;
  uint32_t background_ = 0;
  testing::FakeRegistry registry_;
};

void Feed(testing::FakeRdpBackend& backend, const std::vector<std::string>& messages) {
  for (const auto& m : messages) backend.Message("SEAMLES", m);
  // The control hands its events over through the window's queue.
  QCoreApplication::processEvents();
}

TEST_F(SeamlessWindowXTest, ShowsOnlyTheReportedWindowsAndFollowsThem) {
  testing::FakeRdpBackend* backend = nullptr;
  auto window = MakeWindow(&backend);
  window->Start();
  backend->Connected();
  QImage remote(1024, 736, QImage::Format_RGB32);
  remote.fill(kRemote);
  backend->Frame(remote);
  // Connected but nothing reported: the window is below the visible desktop.
  ASSERT_TRUE(testing::PumpUntil([&] { return window->control().picture().width() == 1024; }, 5s));
  ASSERT_TRUE(Grab());
  EXPECT_EQ(Pixel(300, 300), background_);

  Feed(*backend, {"INIT", "UPDATE_START", seamless::SetMessage(7, "**Editor", {100, 100, 300, 250}),
                  seamless::SetMessage(8, "  +Tool", {250, 200, 400, 300}), "UPDATE_END"});
  EXPECT_TRUE(ScreenShows({{100, 100}, {299, 249}, {399, 299}, {260, 210}},
                          {{99, 100}, {300, 100}, {100, 250}, {400, 299}, {350, 150}, {600, 600}}));
  EXPECT_EQ(window->y(), 0);
  EXPECT_EQ(ServerShape(window->winId()),
            QRegion(100, 100, 200, 150) + QRegion(250, 200, 150, 100));
  EXPECT_TRUE(window->connecting_window() == nullptr);

  // The window moves on the server; the mask follows at the round's end only.
  Feed(*backend, {"UPDATE_START", seamless::UpdMessage(7, "Editor", {500, 400, 700, 500})});
  ASSERT_TRUE(Grab());
  EXPECT_EQ(Pixel(150, 150), kRemote);
  Feed(*backend, {"UPDATE_END"});
  EXPECT_TRUE(ScreenShows({{500, 400}, {699, 499}, {260, 210}}, {{150, 150}, {700, 450}}));

  // The last window going leaves the region as it was; the one before takes its area along.
  Feed(*backend, {seamless::RemMessage(8), "UPDATE_END"});
  EXPECT_TRUE(ScreenShows({{500, 400}}, {{260, 210}}));
  EXPECT_EQ(ServerShape(window->winId()), QRegion(500, 400, 200, 100));

  window->close();
}

// The remote picture changes while one window is shown, then another window appears where
// nothing was shown before: the new area shows the picture as it is now, with no further frame.
TEST_F(SeamlessWindowXTest, AnAreaTheMaskUncoversShowsThePictureAsItIsNow) {
  testing::FakeRdpBackend* backend = nullptr;
  auto window = MakeWindow(&backend);
  window->Start();
  backend->Connected();
  QImage black(1024, 736, QImage::Format_RGB32);
  black.fill(Qt::black);
  backend->Frame(black);
  Feed(*backend, {"INIT", "UPDATE_START",
                  seamless::SetMessage(5, "  Information", {400, 300, 600, 400}), "UPDATE_END"});
  ASSERT_TRUE(testing::PumpUntil(
      [&] { return Grab() && Pixel(500, 350) == 0xFF000000 && Pixel(150, 150) == background_; },
      5s));
  QImage remote(1024, 736, QImage::Format_RGB32);
  remote.fill(kRemote);
  backend->Frame(remote);
  ASSERT_TRUE(testing::PumpUntil([&] { return Grab() && Pixel(500, 350) == kRemote; }, 5s));

  Feed(*backend, {seamless::RemMessage(5), seamless::SetMessage(6, "  +Tool", {100, 100, 300, 250}),
                  "UPDATE_END"});
  EXPECT_TRUE(ScreenShows({{100, 100}, {150, 150}, {299, 249}}, {{500, 350}, {99, 100}}));
  window->close();
}

TEST_F(SeamlessWindowXTest, TaskbarEntriesCarryTheTitleAndSendTheirCommands) {
  testing::FakeRdpBackend* backend = nullptr;
  auto window = MakeWindow(&backend);
  window->Start();
  backend->Connected();
  Feed(*backend, {"INIT", "UPDATE_START", seamless::SetMessage(42, "**Editor", {0, 0, 50, 50}),
                  seamless::SetMessage(43, "  +Tool", {0, 0, 50, 50}), "UPDATE_END"});
  testing::PumpUntil([] { return false; }, 100ms);
  SeamlessDisplay& display = *window->display();
  ASSERT_NE(display.proxy("42"), nullptr);
  EXPECT_EQ(display.proxy("43"), nullptr);
  TaskbarProxy* proxy = const_cast<TaskbarProxy*>(display.proxy("42"));
  EXPECT_EQ(proxy->windowTitle(), "Remote - **Editor");
  EXPECT_TRUE(proxy->isVisible());
  EXPECT_FALSE(proxy->testAttribute(Qt::WA_X11NetWmWindowTypeUtility));
  Feed(*backend, {seamless::UpdMessage(42, "Editor", {0, 0, 50, 50}), "UPDATE_END"});
  EXPECT_EQ(proxy->windowTitle(), "Remote - Editor");

  auto sent_text = [&] {
    std::vector<std::string> texts;
    for (const auto& [channel, data] : backend->sent) {
      EXPECT_EQ(channel, "SEAMLES");
      texts.push_back(seamless::CommandTextFromUnits(
          std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
    }
    backend->sent.clear();
    return texts;
  };
  // The user minimises and restores the entry.
  proxy->showMinimized();
  testing::PumpUntil([&] { return !backend->sent.empty(); }, 2s);
  EXPECT_EQ(sent_text(), std::vector<std::string>{"MIN42\x1B"});
  proxy->showNormal();
  testing::PumpUntil([&] { return !backend->sent.empty(); }, 2s);
  EXPECT_EQ(sent_text(), std::vector<std::string>{"RES42\x1B"});
  // The session side minimises the window: the entry follows without sending anything back.
  Feed(*backend, {seamless::UpdMessage(42, "Editor", seamless::kMinimisedRect), "UPDATE_END"});
  testing::PumpUntil([] { return false; }, 100ms);
  EXPECT_TRUE(proxy->isMinimized());
  EXPECT_TRUE(sent_text().empty());
  Feed(*backend, {seamless::UpdMessage(42, "Editor", {0, 0, 50, 50}), "UPDATE_END"});
  testing::PumpUntil([] { return false; }, 100ms);
  EXPECT_FALSE(proxy->isMinimized());
  EXPECT_TRUE(sent_text().empty());
  // The entry taking the focus sends FOC.
  proxy->activateWindow();
  testing::PumpUntil([&] { return !backend->sent.empty(); }, 3s);
  EXPECT_EQ(sent_text(), std::vector<std::string>{"FOC42\x1B"});

  Feed(*backend, {seamless::RemMessage(42), "UPDATE_END"});
  EXPECT_EQ(display.proxy("42"), nullptr);
  window->close();
}

std::string UniqueAddress() {
  int pid = static_cast<int>(getpid());
  return "127." + std::to_string(100 + pid % 150) + "." + std::to_string((pid / 150) % 250) + ".7";
}

// The client end against a real terminal server whose session program reports its window on
// the seamless channel: the workstation shows that window where it was reported and its own
// background elsewhere; the program's end logs the session off and the window goes.
TEST_F(SeamlessWindowXTest, ShowsARealSessionsWindowInsideItsReportedRectangle) {
  testing::TempDir dir;
  platform::MachineConfig config;
  config.name = "TS1";
  config.address = UniqueAddress();
  platform::Machine server_machine = testing::MachineIn(dir, config);
  testing::MachineReaper reaper(server_machine);
  ASSERT_TRUE(platform::AccountStore(server_machine, 1000).AddUser("alice", "secret"));
  std::unique_ptr<testing::ChildProcess> server;
  ASSERT_NO_FATAL_FAILURE(testing::StartTerminalServer(server_machine, &server));

  LaunchSettings launch;
  launch.server_name = server_machine.address();
  launch.seamless = true;
  launch.program_line =
      testing::ProgramPath("kavu-test-seamless-peer").string() + " 300 200 240 160 30A050";
  launch.working_directory = dir.path().string();
  WindowBounds desktop{0, 0, 1024, 768};
  launch.window = SessionWindowBounds(launch, desktop);
  SessionWindowParts parts;
  parts.registry = &registry_;
  parts.settings = launch;
  parts.control_settings =
      ControlSettings(launch, {"alice", "TS1", "secret"}, "", desktop, dir.path() / "certs");
  std::vector<std::string> messages;
  parts.message = [&](bool, const std::string& text) { messages.push_back(text); };
  parts.exit_now = [](int) {};
  SessionWindow window(std::move(parts));
  window.Start();

  const QRgb peer = 0xFF30A050;
  auto near = [](uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16}) {
      int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
      if (d > 16 || d < -16) return false;  // RemoteFX is lossy
    }
    return true;
  };
  bool shown = testing::PumpUntil(
      [&] {
        if (!Grab()) return false;
        for (QPoint p : {QPoint(304, 204), QPoint(535, 355), QPoint(420, 280)})
          if (!near(Pixel(p.x(), p.y()), peer)) return false;
        for (QPoint p : {QPoint(299, 280), QPoint(540, 280), QPoint(420, 199), QPoint(420, 360),
                         QPoint(100, 100), QPoint(900, 600)})
          if (Pixel(p.x(), p.y()) != background_) return false;
        return true;
      },
      60s);  // the session's logon included
  std::ostringstream seen;
  for (QPoint p :
       {QPoint(304, 204), QPoint(535, 355), QPoint(420, 280), QPoint(299, 280), QPoint(540, 280),
        QPoint(420, 199), QPoint(420, 360), QPoint(100, 100), QPoint(900, 600)})
    seen << p.x() << "," << p.y() << "=" << std::hex << Pixel(p.x(), p.y()) << std::dec << " ";
  EXPECT_TRUE(shown) << seen.str() << " background " << std::hex << background_;
  ASSERT_NE(window.display(), nullptr);
  EXPECT_EQ(window.display()->table().windows().size(), 1u);
  EXPECT_EQ(window.connecting_window(), nullptr);

  // A later launch for the same server hands its program to this session.
  SessionQueue(registry_, launch.server_name).QueueSessionStart("/usr/bin/xclock", "/tmp");
  std::string commands;
  EXPECT_TRUE(testing::PumpUntil(
      [&] {
        std::ifstream log(dir.path() / "seamless-peer.log");
        commands.assign(std::istreambuf_iterator<char>(log), {});
        return commands.find("STA/usr/bin/xclock|/tmp\x1B") != std::string::npos;
      },
      10s))
      << commands;

  // The program ends: the session logs off and the window closes without a message.
  testing::PumpUntil([] { return false; }, 200ms);
  std::string error;
  std::vector<pid_t> peers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == testing::ProgramPath("kavu-test-seamless-peer")) {
      std::ifstream environ(entry.path() / "environ");
      std::string env((std::istreambuf_iterator<char>(environ)), {});
      if (env.find(server_machine.RootEnvironmentEntry()) != std::string::npos)
        peers.push_back(std::stoi(entry.path().filename()));
    }
  }
  ASSERT_EQ(peers.size(), 1u);
  kill(peers[0], SIGTERM);
  EXPECT_TRUE(testing::PumpUntil([&] { return window.ended(); }, 20s));
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(messages.empty()) << messages.front();
  EXPECT_NE(
      registry_.QueryValue(platform::Hive::kCurrentUser, kCacheKey, launch.server_name, nullptr),
      platform::kErrorSuccess);
}

// The program itself: `tavik RDP launch-file` on an emulated workstation connects to the
// server the file names (a name of the farm's hosts file) with the file's hidden credentials,
// shows the session's program in its window, and ends with the session when the program ends.
TEST_F(SeamlessWindowXTest, TheProgramRunsALaunchFileToItsEnd) {
  testing::TempDir dir;
  platform::MachineConfig config;
  config.name = "TS1";
  config.address = UniqueAddress();
  platform::Machine server_machine = testing::MachineIn(dir, config);
  testing::MachineReaper reaper(server_machine);
  ASSERT_TRUE(platform::AccountStore(server_machine, 1000).AddUser("alice", "secret"));
  platform::MachineConfig ws_config;
  ws_config.name = "WS1";
  ws_config.address = config.address.substr(0, config.address.rfind('.')) + ".8";
  platform::Machine workstation = testing::MachineIn(dir, ws_config);
  std::unique_ptr<testing::ChildProcess> server;
  ASSERT_NO_FATAL_FAILURE(testing::StartTerminalServer(server_machine, &server));

  auto hide = [](std::string_view text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : text) {
      uint8_t b = c ^ kDefaultHiddenLineMask;
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    return hex;
  };
  std::filesystem::path file = dir.path() / "Paint.tavik";
  std::ofstream(file) << "TS1\r\n"
                      << testing::ProgramPath("kavu-test-color-window").string()
                      << " 100 100 200 150 30A050\r\n/tmp\r\n0\r\n10\r\n20\r\n640\r\n480\r\n"
                      << hide("alice\\TS1") << "\r\n"
                      << hide("secret") << "\r\n";
  testing::ChildProcess tavik({testing::ProgramPath("tavik").string(), "RDP", file.string()},
                              {workstation.RootEnvironmentEntry(), "DISPLAY=" + display_->name(),
                               "QT_QPA_PLATFORM=xcb", "HOME=" + dir.path().string()});
  auto near = [](uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16}) {
      int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
      if (d > 16 || d < -16) return false;  // RemoteFX is lossy
    }
    return true;
  };
  // The window stands at 10,20 without a frame; the picture is fitted to the control. The wait
  // takes in the session's logon, which on a busy machine alone can take twenty seconds.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return Grab() && near(Pixel(10 + 200, 20 + 175), 0xFF30A050); }, 60s))
      << std::hex << Pixel(210, 195);
  EXPECT_FALSE(std::filesystem::exists(file)) << "hidden credentials delete the file";

  pid_t program = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == testing::ProgramPath("kavu-test-color-window")) {
      std::ifstream environ(entry.path() / "environ");
      std::string env((std::istreambuf_iterator<char>(environ)), {});
      if (env.find(server_machine.RootEnvironmentEntry()) != std::string::npos)
        program = std::stoi(entry.path().filename());
    }
  }
  ASSERT_GT(program, 0);
  kill(program, SIGTERM);
  EXPECT_EQ(tavik.Wait(20s), 0);
}

}  // namespace
}  // namespace kavu::client
