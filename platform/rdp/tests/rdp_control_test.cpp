// The control over a fake backend: what the window using it relies on.
#include "platform/rdp/rdp_control.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPaintEvent>
#include <future>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/fake_rdp_backend.h"
#include "tests/support/offscreen_app.h"

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;

class RdpControlTest : public ::testing::Test {
 protected:
  // fake_ points at the backend that control_ owns, so it is valid exactly as long as control_.
  // Every handler appends a string to seen_, letting a test compare the whole sequence at once.
  RdpControlTest() {
    testing::OffscreenApp();
    auto backend = std::make_unique<testing::FakeRdpBackend>();
    fake_ = backend.get();
    control_ = std::make_unique<IRdpControl>(nullptr, std::move(backend));
    control_->on_connecting = [this] { seen_.push_back("connecting"); };
    control_->on_connected = [this] { seen_.push_back("connected"); };
    control_->on_login_complete = [this] { seen_.push_back("logged on"); };
    control_->on_channel_received = [this](const std::string& ch, const std::string& m) {
      seen_.push_back(ch + ":" + m);
    };
    control_->on_disconnected = [this](int reason) {
      seen_.push_back("disconnected " + std::to_string(reason));
    };
  }

  // Runs the events queued so far; the control delivers everything through this queue.
  static void Pump() { QCoreApplication::processEvents(); }

  std::unique_ptr<IRdpControl> control_;
  testing::FakeRdpBackend* fake_;
  std::vector<std::string> seen_;
};

TEST_F(RdpControlTest, EventsArriveOnTheWidgetsThreadInOrderAndEachConnectEndsOnce) {
  control_->settings().server = "ts1";
  control_->CreateVirtualChannels("SEAMLES");
  ASSERT_TRUE(control_->Connect());
  // Connect returns false while a connection is still running.
  EXPECT_FALSE(control_->Connect()) << "a second Connect while one runs";
  EXPECT_EQ(fake_->last_settings.server, "ts1");
  EXPECT_EQ(fake_->last_settings.virtual_channels, std::vector<std::string>{"SEAMLES"});

  // Played from another thread, as the backend's worker does; nothing is delivered there.
  std::thread worker([this] {
    fake_->Connected();
    fake_->LoginComplete();
    fake_->Message("SEAMLES", "one");
    // The message holds a NUL in the middle; the 11-byte expectation below checks that it is not
    // cut short on delivery.
    fake_->Message("SEAMLES", std::string("t\0o", 3));
    fake_->End(2308);
  });
  worker.join();
  // Even connecting, raised by Connect on this thread, is queued and appears only after Pump.
  EXPECT_TRUE(seen_.empty()) << "delivered off the widget's queue";
  Pump();
  const std::vector<std::string> want = {
      "connecting",       "connected", "logged on", "SEAMLES:one", std::string("SEAMLES:t\0o", 11),
      "disconnected 2308"};
  EXPECT_EQ(seen_, want);
  // After End the control is neither connected nor busy, which is what lets a later Connect start.
  EXPECT_FALSE(control_->connected());
  EXPECT_FALSE(control_->busy());
}

TEST_F(RdpControlTest, ConnectWorksAgainFromInsideTheDisconnectHandler) {
  int attempts = 0;
  // Connect must succeed from inside on_disconnected, so the control clears its busy state before
  // calling the handler.
  control_->on_disconnected = [&](int reason) {
    seen_.push_back("disconnected " + std::to_string(reason));
    // Attempts 1 and 2 reconnect and the third stops, so starts counts the first Connect plus two.
    if (++attempts < 3) {
      EXPECT_TRUE(control_->Connect()) << "attempt " << attempts;
    }
  };
  ASSERT_TRUE(control_->Connect());
  for (int i = 0; i < 3; ++i) {
    fake_->End(2308);
    Pump();
  }
  EXPECT_EQ(fake_->starts, 3);
  EXPECT_EQ(attempts, 3);
  EXPECT_FALSE(control_->busy());
}

TEST_F(RdpControlTest, ChannelWritesNeedAConnection) {
  // Both the repeated SEAMLES and TOOLONGNAME are dropped.
  control_->CreateVirtualChannels("SEAMLES,SEAMLES,TOOLONGNAME");
  EXPECT_EQ(control_->settings().virtual_channels, std::vector<std::string>{"SEAMLES"});
  // Writing is refused until the backend reports connected and that event has been pumped, and
  // again after the disconnect.
  EXPECT_FALSE(control_->SendOnVirtualChannel("SEAMLES", "early"));
  ASSERT_TRUE(control_->Connect());
  fake_->Connected();
  Pump();
  EXPECT_TRUE(control_->SendOnVirtualChannel("SEAMLES", "hello"));
  ASSERT_EQ(fake_->sent.size(), 1u);
  EXPECT_EQ(fake_->sent[0].second, "hello");
  control_->Disconnect();
  Pump();
  EXPECT_EQ(seen_.back(), "disconnected 1");
  EXPECT_FALSE(control_->SendOnVirtualChannel("SEAMLES", "late"));
}

TEST_F(RdpControlTest, AChangedCertificateWaitsForTheWindowsAnswer) {
  CertificateQuestion q;
  q.target = "ts1";
  q.fingerprint = "new";
  q.known_fingerprint = "old";
  for (bool answer : {true, false}) {
    std::string asked;
    control_->on_certificate_changed = [&](const CertificateQuestion& question) {
      asked = question.target + " " + question.known_fingerprint + "->" + question.fingerprint;
      return answer;
    };
    ASSERT_TRUE(control_->Connect());
    // Certificate blocks its own thread until the widget thread answers, so it runs through
    // std::async while this thread pumps.
    std::future<bool> result =
        std::async(std::launch::async, [&] { return fake_->Certificate(q); });
    // No answer may come before Pump runs the handler.
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout) << "answered before asking";
    auto end = std::chrono::steady_clock::now() + 5s;
    while (result.wait_for(1ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < end)
      Pump();
    ASSERT_EQ(result.wait_for(0ms), std::future_status::ready);
    EXPECT_EQ(result.get(), answer);
    EXPECT_EQ(asked, "ts1 old->new");
    // Ends the connection so the next round's Connect is accepted.
    fake_->End(answer ? 2 : 1);
    Pump();
  }

  // Disconnecting while the question is open answers it with no.
  control_->on_certificate_changed = [](const CertificateQuestion&) { return true; };
  ASSERT_TRUE(control_->Connect());
  std::future<bool> result = std::async(std::launch::async, [&] { return fake_->Certificate(q); });
  auto end = std::chrono::steady_clock::now() + 5s;
  // Disconnect is called repeatedly because the first call can run before Certificate has put its
  // question; the question is answered with no once it is open.
  while (result.wait_for(1ms) == std::future_status::timeout &&
         std::chrono::steady_clock::now() < end)
    control_->Disconnect();
  ASSERT_EQ(result.wait_for(0ms), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

TEST_F(RdpControlTest, FramesReachThePicture) {
  int frames = 0;
  control_->on_frame = [&] { ++frames; };
  ASSERT_TRUE(control_->Connect());
  fake_->Connected();
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(0x123456);
  fake_->Frame(image);
  // Both frames arrive before one Pump, and on_frame fires once; the picture holds the latest
  // image.
  fake_->Frame(image);  // one repaint is enough for both
  Pump();
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(control_->picture().pixel(10, 10) & 0xFFFFFF, 0x123456u);
}

// The regions the control was painted in.
class PaintLog : public QObject {
 public:
  // Returns false so painting still happens; each paint's region is added to painted.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
  QRegion painted;
};

TEST_F(RdpControlTest, AFramePaintsAgainOnlyWhatItDrew) {
  PaintLog log;
  control_->installEventFilter(&log);
  control_->resize(64, 48);
  control_->show();
  // The first showing paints it whole.
  testing::WaitUntil(
      [&] {
        Pump();
        return !log.painted.isEmpty();
      },
      10s);
  ASSERT_TRUE(control_->Connect());
  fake_->Connected();
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(0x123456);
  // Pumps away pending paints and clears the log, then sends a frame covering drawn and waits for
  // the next paint, returning the region it covered.
  auto painted_after = [&](const QImage& picture, QRect drawn) {
    Pump();
    log.painted = QRegion();
    fake_->Frame(picture, drawn);
    testing::WaitUntil(
        [&] {
          Pump();
          return !log.painted.isEmpty();
        },
        10s);
    return log.painted;
  };
  // An empty rectangle means the extent is unknown, so the whole widget is repainted.
  EXPECT_EQ(painted_after(image, {}), QRegion(0, 0, 64, 48)) << "a frame of unknown extent";
  image.fill(0x654321);
  EXPECT_EQ(painted_after(image, QRect(8, 4, 16, 12)), QRegion(8, 4, 16, 12));
  EXPECT_EQ(control_->picture().pixel(10, 10) & 0xFFFFFF, 0x654321u);
  // A picture of another size is painted whole.
  EXPECT_EQ(painted_after(QImage(32, 24, QImage::Format_RGB32), QRect(0, 0, 4, 4)),
            QRegion(0, 0, 64, 48));
}

}  // namespace
}  // namespace kavu::platform
