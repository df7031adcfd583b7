// The session window's mask and taskbar entries on a real X server of the test's own.
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QImage>
#include <cstdlib>
#include <memory>

#include "client/launch/session_window.h"
#include "platform/desktop/x_capture.h"
#include "platform/rdp/fake_rdp_backend.h"
#include "platform/rdp/tests/pump_until.h"
#include "shared/seamless_protocol.h"
#include "tests/support/fake_registry.h"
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

  std::unique_ptr<SessionWindow> MakeWindow(platform::FakeRdpBackend** backend) {
    auto fake = std::make_unique<platform::FakeRdpBackend>();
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

void Feed(platform::FakeRdpBackend& backend, const std::vector<std::string>& messages) {
  for (const auto& m : messages) backend.Message("SEAMLES", m);
  // The control hands its events over through the window's queue.
  QCoreApplication::processEvents();
}

TEST_F(SeamlessWindowXTest, ShowsOnlyTheReportedWindowsAndFollowsThem) {
  platform::FakeRdpBackend* backend = nullptr;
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

TEST_F(SeamlessWindowXTest, TaskbarEntriesCarryTheTitleAndSendTheirCommands) {
  platform::FakeRdpBackend* backend = nullptr;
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

}  // namespace
}  // namespace kavu::client
