/*
 * Tests SessionWindow, the disconnect reason texts and SessionQueue using a fake RDP backend, a
 * fake registry and an offscreen Qt application. The fixture builds each window from
 * SessionWindowParts whose callbacks record messages, questions and exit codes into vectors
 * instead of showing or exiting. A test drives the backend (Connected, End, Message, Certificate,
 * errors) and pumps the Qt event loop until a condition holds. The mark, a value named after the
 * server under kCacheKey in the current-user hive, is the state the window and SessionQueue share:
 * ticks write it, and ending, refusing or a fatal error remove it.
 */
#include "client/launch/session_window.h"

#include <gtest/gtest.h>

#include <QLayout>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/launch/launch_pictures.h"
#include "platform/rdp/tests/pump_until.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/seamless_protocol.h"
#include "tests/support/fake_rdp_backend.h"
#include "tests/support/fake_registry.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/temp_machine.h"

namespace kavu::client {
namespace {

using namespace std::chrono_literals;
using platform::Hive;

// Each case pairs a reason with its warning flag and exact text. Reason 2 has an empty text, while
// unknown codes such as 9999 and 773 fall to the warning text that carries the number.
TEST(DisconnectReasonTest, MessagesOfTheReasons) {
  struct Case {
    int reason;
    bool warning;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {2, false, ""},
           {1, false, "Local disconnection. This is not an error code."},
           {3, false, "Remote disconnection by server. This is not an error code."},
           {516, false, "WinSock socket connect failure."},
           {2308, false, "Socket closed."},
           {3334, false,
            "The Kavu relay refused connection to the specified target server.  Ensure your "
            "administrator has set it up in the relay."},
           {9999, true,
            "Remote connection disconnected with unknown\r\nerror.  Return code = 9999"},
           {773, true, "Remote connection disconnected with unknown\r\nerror.  Return code = 773"},
       }) {
    // The trace names the reason, so a failing expectation in the loop shows which case broke.
    SCOPED_TRACE(c.reason);
    DisconnectMessage m = DisconnectReasonMessage(c.reason);
    EXPECT_EQ(m.warning, c.warning);
    EXPECT_EQ(m.text, c.text);
  }
  // A drop is not the same as a warning: 2308 has a plain message and 773 the unknown-code
  // warning, yet both count as drops, while 516 and 3334 are failures that are not.
  for (int drop : {2308, 1796, 773, 772}) EXPECT_TRUE(IsConnectionDrop(drop));
  for (int other : {1, 2, 3, 516, 3334, 2056}) EXPECT_FALSE(IsConnectionDrop(other));
}

// Tests make windows only through Make. Its fields hold what the callbacks recorded and the values
// they hand back, so a test may change answer_, wait_ or tick_ before calling Make.
class SessionWindowTest : public ::testing::Test {
 protected:
  // The offscreen application must exist before any widget is built.
  void SetUp() override { testing::OffscreenApp(); }

  // Ownership of the fake backend passes through parts into the window, and backend_ keeps only a
  // raw pointer to it. Each call to Make repoints backend_ at the newest window's backend. adjust
  // runs last, so it can override any default set here.
  std::unique_ptr<SessionWindow> Make(bool seamless = true,
                                      const std::function<void(SessionWindowParts&)>& adjust = {}) {
    auto fake = std::make_unique<testing::FakeRdpBackend>();
    backend_ = fake.get();
    SessionWindowParts parts;
    parts.registry = &registry_;
    parts.settings.server_name = "ts1";
    parts.settings.seamless = seamless;
    parts.settings.window = {0, 0, 800, 600};
    parts.control_settings.server = "ts1";
    parts.backend = std::move(fake);
    // Messages are recorded with an "info: " or "warning: " prefix, and errors with "error: ", so
    // tests can compare kind and text as one string.
    parts.message = [this](bool warning, const std::string& text) {
      messages_.push_back((warning ? "warning: " : "info: ") + text);
    };
    parts.error = [this](const std::string& text) { messages_.push_back("error: " + text); };
    // answer_ is read when a question is asked, not when the window is made, so a test may set it
    // at any time before the question.
    parts.ask_yes_no = [this](const std::string& text) {
      questions_.push_back(text);
      return answer_;
    };
    // Exits are only recorded, so the test keeps running after the launch ends and can check what
    // happens next.
    parts.exit_now = [this](int code) { exits_.push_back(code); };
    // wait_ and tick_ are copied here, so a change made after Make does not reach a window that
    // already exists.
    parts.reconnect_wait = wait_;
    parts.tick = tick_;
    // The short stale time and poll interval keep the reuse checks in the tests to fractions of a
    // second.
    parts.reuse_timing = {.stale_after = 300ms, .poll = 10ms};
    if (adjust) adjust(parts);
    return std::make_unique<SessionWindow>(std::move(parts));
  }
  // Only the presence of the mark is checked, so nullptr is passed for the value.
  bool Marked() {
    return registry_.QueryValue(Hive::kCurrentUser, kCacheKey, "ts1", nullptr) ==
           platform::kErrorSuccess;
  }
  // The condition never holds, so this simply runs the event loop for the whole time t.
  void Pump(std::chrono::milliseconds t) {
    testing::PumpUntil([] { return false; }, t);
  }

  testing::FakeRegistry registry_;
  testing::FakeRdpBackend* backend_ = nullptr;
  std::vector<std::string> messages_;
  std::vector<std::string> questions_;
  std::vector<int> exits_;
  bool answer_ = true;
  std::chrono::milliseconds wait_{60};
  std::chrono::milliseconds tick_{20};
};

// For reasons that are not drops, a connected session ends at once: the expected message, or none
// for reason 2, then the mark is removed, the window is hidden and the backend is never started
// again.
TEST_F(SessionWindowTest, EndsOfASession) {
  struct Case {
    int reason;
    std::vector<std::string> messages;
  };
  for (const Case& c : std::vector<Case>{
           {2, {}},
           {3, {"info: Remote disconnection by server. This is not an error code."}},
           {9999,
            {"warning: Remote connection disconnected with unknown\r\nerror.  Return code = 9999"}},
       }) {
    SCOPED_TRACE(c.reason);
    // The fixture outlives the loop's iterations, so the recorded messages are cleared for each
    // case.
    messages_.clear();
    auto window = Make();
    window->Start();
    backend_->Connected();
    // A tick writes the mark.
    EXPECT_TRUE(testing::PumpUntil([&] { return Marked(); }, 2s));
    backend_->End(c.reason);
    ASSERT_TRUE(testing::PumpUntil([&] { return window->ended(); }, 2s));
    EXPECT_EQ(messages_, c.messages);
    EXPECT_FALSE(Marked());
    EXPECT_FALSE(window->isVisible());
    // A single start shows that none of these reasons led to a reconnection.
    EXPECT_EQ(backend_->starts, 1);
  }
}

// The first connection counts as attempt 1, so the first reconnection is attempt 2 of 20. The next
// start comes only after wait_ (60 ms) has passed. A failure such as 516 during reconnection moves
// the count to 3 without a message. A successful connection resets the count to 0, and the
// session's first window report closes the connecting window.
TEST_F(SessionWindowTest, ADropIsTriedAgainAfterItsWaitAndASuccessEndsTheCount) {
  auto window = Make();
  window->Start();
  backend_->Connected();
  // This lets ticks run on the live session before the drop.
  Pump(30ms);
  // The clock starts before the drop, so the measured time covers the whole reconnection wait.
  auto start = std::chrono::steady_clock::now();
  backend_->End(2308);
  ASSERT_TRUE(testing::PumpUntil([&] { return window->reconnecting(); }, 2s));
  EXPECT_EQ(window->reconnect_attempt(), 2);
  ASSERT_NE(window->connecting_window(), nullptr);
  EXPECT_EQ(window->connecting_window()->windowTitle(), "Reconnection attempt 2 of 20");
  EXPECT_FALSE(window->isVisible());  // nothing of the old session shows
  ASSERT_TRUE(testing::PumpUntil([&] { return backend_->starts == 2; }, 2s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, wait_);
  // A failed attempt counts on, silently.
  backend_->End(516);
  ASSERT_TRUE(testing::PumpUntil([&] { return backend_->starts == 3; }, 2s));
  EXPECT_EQ(window->reconnect_attempt(), 3);
  EXPECT_EQ(window->connecting_window()->windowTitle(), "Reconnection attempt 3 of 20");
  backend_->Connected();
  // About one tick (20 ms) is enough for the window to see the success.
  Pump(20ms);
  EXPECT_FALSE(window->reconnecting());
  EXPECT_EQ(window->reconnect_attempt(), 0);
  // The session side reports its windows anew: the first region closes the connecting window.
  for (const std::string& m :
       {std::string("INIT"), std::string("UPDATE_START"),
        seamless::SetMessage(5, "**Editor", {0, 0, 10, 10}), std::string("UPDATE_END")})
    backend_->Message("SEAMLES", m);
  ASSERT_TRUE(testing::PumpUntil([&] { return window->connecting_window() == nullptr; }, 2s));
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(exits_.empty());
  window->close();
}

// A session that showed its windows, dropped and came back: its reports close the reconnection
// window, long before the tick limit could.
TEST_F(SessionWindowTest, TheReportsOfAReconnectedSessionCloseTheReconnectionWindow) {
  // With an hour-long tick, only the session's window reports can close the connecting window
  // within the two seconds given.
  auto window = Make(true, [](SessionWindowParts& parts) { parts.tick = std::chrono::hours(1); });
  window->Start();
  // A report is one full round on the seamless channel. The id is a parameter so that the
  // reconnected session reports a window of its own.
  auto report = [&](int id) {
    for (const std::string& m :
         {std::string("INIT"), std::string("UPDATE_START"),
          seamless::SetMessage(id, "**Editor", {0, 0, 10, 10}), std::string("UPDATE_END")})
      backend_->Message("SEAMLES", m);
  };
  backend_->Connected();
  report(5);
  ASSERT_TRUE(testing::PumpUntil([&] { return window->connecting_window() == nullptr; }, 2s));
  ASSERT_TRUE(window->isVisible());

  // 2308 is a drop, so a second start follows after the reconnection wait.
  backend_->End(2308);
  ASSERT_TRUE(testing::PumpUntil([&] { return backend_->starts == 2; }, 2s));
  ASSERT_NE(window->connecting_window(), nullptr);
  backend_->Connected();
  report(6);
  EXPECT_TRUE(testing::PumpUntil([&] { return window->connecting_window() == nullptr; }, 2s))
      << "the reconnection window stays on top of the session";
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->ended());
  EXPECT_TRUE(exits_.empty());
  window->close();
}

// wait_ is lowered before Make because Make copies it. A window that is not seamless is used so
// that status panel 0 shows the count. Each pass waits for start number attempt and checks the
// text, then fails it with 516. The failure of attempt 20 ends the launch with exit code 0 and one
// error message.
TEST_F(SessionWindowTest, TwentyFailedAttemptsEndTheLaunch) {
  wait_ = 1ms;
  auto window = Make(false);
  window->Start();
  backend_->Connected();
  backend_->End(2308);
  for (int attempt = 2; attempt <= 20; ++attempt) {
    ASSERT_TRUE(testing::PumpUntil([&] { return backend_->starts == attempt; }, 2s)) << attempt;
    EXPECT_EQ(window->status_text(0), QString("Reconnecting %1 of 20").arg(attempt));
    backend_->End(516);
  }
  ASSERT_TRUE(testing::PumpUntil([&] { return !exits_.empty(); }, 2s));
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(messages_, std::vector<std::string>{"error: Reconnection failed after 20 attempts"});
  // Pumping a little longer shows that no 21st start follows the limit.
  Pump(20ms);
  EXPECT_EQ(backend_->starts, 20);
}

// later is given "TS1" and still finds holder's "ts1" mark, so server names are compared without
// regard to case. Until SessionReuse is "1", no session is reported. After that, a mark that is
// not refreshed is judged stale only after at least stale_after (300 ms) of polling.
TEST(SessionQueueTest, LiveAndStaleMarks) {
  testing::FakeRegistry registry;
  SessionQueue::Timing timing{.stale_after = 300ms, .poll = 5ms};
  SessionQueue later(registry, "TS1", timing);
  SessionQueue holder(registry, "ts1", timing);
  holder.ServiceSessionQueue();
  // Reuse off: no session is found, although the mark is written.
  EXPECT_FALSE(later.SessionExists());
  platform::WriteRegString(registry, Hive::kLocalMachine, platform::kClientKey, "SessionReuse",
                           "1");
  // A mark whose holder is gone is stale.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(later.SessionExists());
  EXPECT_GE(std::chrono::steady_clock::now() - start, timing.stale_after);
  // A holder that ticks keeps its mark alive; another server's holder does not count.
  std::atomic<bool> stop{false};
  // The thread refreshes the mark every 20 ms, well inside the 300 ms stale time.
  std::thread ticking([&] {
    while (!stop) {
      holder.ServiceSessionQueue();
      std::this_thread::sleep_for(20ms);
    }
  });
  // This waits up to 100 × 5 ms for the thread's first write of the mark.
  for (int i = 0; i < 100 && registry.QueryValue(Hive::kCurrentUser, kCacheKey, "ts1", nullptr) !=
                                 platform::kErrorSuccess;
       ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(later.SessionExists());
  EXPECT_FALSE(SessionQueue(registry, "ts2", timing).SessionExists());
  // The thread is stopped and joined before clearing, so it cannot write the mark again
  // afterwards.
  stop = true;
  ticking.join();
  holder.ClearSessionMarker();
  EXPECT_FALSE(later.SessionExists());
}

// A request is stored as command and directory joined by '|'. A second request for the same server
// (again regardless of case) replaces the first. Servicing takes the request away, so the next
// call finds none.
TEST(SessionQueueTest, ARequestIsTakenOnce) {
  testing::FakeRegistry registry;
  SessionQueue holder(registry, "ts1");
  EXPECT_EQ(holder.ServiceSessionQueue(), std::nullopt);
  SessionQueue(registry, "TS1").QueueSessionStart("xterm", "/a");
  SessionQueue(registry, "ts1").QueueSessionStart("xclock", "/b");  // the later one wins
  EXPECT_EQ(holder.ServiceSessionQueue(), "xclock|/b");
  EXPECT_EQ(holder.ServiceSessionQueue(), std::nullopt);
}

// Two SqliteRegistry objects on one machine stand for two processes. Exactly one of the racing
// calls may get the request, which EXPECT_NE on has_value checks. value_or then picks whichever
// side got it.
TEST(SessionQueueTest, TheMachineRegistryHandsARequestToOneTakerOnly) {
  testing::TempDir dir;
  platform::MachineConfig config;
  config.name = "WS1";
  config.address = "127.0.0.1";
  platform::Machine machine = testing::MachineIn(dir, config);
  platform::SqliteRegistry a(machine), b(machine);
  SessionQueue(a, "ts1").QueueSessionStart("xterm", "/tmp");
  // Two holders' registries (as two processes) race for the one request.
  std::optional<std::string> first, second;
  std::thread other([&] { second = SessionQueue(b, "ts1").ServiceSessionQueue(); });
  first = SessionQueue(a, "ts1").ServiceSessionQueue();
  other.join();
  EXPECT_NE(first.has_value(), second.has_value());
  EXPECT_EQ(first.value_or(second.value_or("")), "xterm|/tmp");
  EXPECT_EQ(SessionQueue(a, "ts1").ServiceSessionQueue(), std::nullopt);
}

// Once the holder's mark is written, a request queued by another SessionQueue is sent over the
// seamless channel as "STA", then the request, then ESC. The "ts1_exec" value is gone afterwards,
// and closing the window removes the mark.
TEST_F(SessionWindowTest, TheHolderForwardsAWaitingStartRequest) {
  auto window = Make();
  window->Start();
  backend_->Connected();
  EXPECT_TRUE(testing::PumpUntil([&] { return Marked(); }, 2s));
  SessionQueue(registry_, "ts1").QueueSessionStart("xterm -e vi", "/tmp");
  ASSERT_TRUE(testing::PumpUntil([&] { return !backend_->sent.empty(); }, 2s));
  const auto& [channel, data] = backend_->sent.front();
  EXPECT_EQ(channel, "SEAMLES");
  // The sent data is read as raw bytes so that CommandTextFromUnits can turn its 16-bit units back
  // into text.
  EXPECT_EQ(seamless::CommandTextFromUnits(
                std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())),
            "STAxterm -e vi|/tmp\x1B");
  EXPECT_NE(registry_.QueryValue(Hive::kCurrentUser, kCacheKey, "ts1_exec", nullptr),
            platform::kErrorSuccess);
  window->close();
  EXPECT_FALSE(Marked());
}

// A question is asked only through the tunnel and only when the peer's certificate name differs
// from the server. "TS1" matches "ts1", so no question is asked for it. A no exits with code 0 and
// removes the mark, a yes keeps the launch going, and a direct connection is never asked.
TEST_F(SessionWindowTest, ARelayCertificateForAnotherNameIsAskedAbout) {
  struct Case {
    bool through_tunnel;
    std::string certificate_name;
    bool answer;
    bool asked;
    bool exits;
  };
  for (const Case& c : std::vector<Case>{{true, "relay.other", false, true, true},
                                         {true, "relay.other", true, true, false},
                                         {true, "TS1", false, false, false},
                                         {false, "relay.other", false, false, false}}) {
    SCOPED_TRACE(c.certificate_name + (c.through_tunnel ? " tunnel" : " direct"));
    questions_.clear();
    exits_.clear();
    answer_ = c.answer;
    auto window = Make();
    // The tunnel flag and the peer are set before Start so the window sees them from its first
    // tick.
    window->control().settings().through_tunnel = c.through_tunnel;
    window->tunnel_shared().SetPeer(0, c.certificate_name);
    window->Start();
    ASSERT_TRUE(testing::PumpUntil([&] { return Marked(); }, 2s));
    backend_->Connected();
    // Five ticks give the window time to check the peer and ask.
    Pump(5 * tick_);
    // A no is a way out of the launch: the mark goes with it.
    EXPECT_EQ(Marked(), !c.exits);
    EXPECT_EQ(questions_.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_NE(questions_[0].find("Name on cert: relay.other\r\nConnected to: ts1"),
                std::string::npos);
    }
    EXPECT_EQ(exits_.empty(), !c.exits);
    window->close();
  }
}

// EndAtFirstTick, called without Start, makes the first tick exit with code 0 before the backend
// is ever started.
TEST_F(SessionWindowTest, ALaunchThatEndedShowsItsMessageAtTheFirstTick) {
  auto window = Make();
  window->EndAtFirstTick();
  ASSERT_TRUE(testing::PumpUntil([&] { return !exits_.empty(); }, 2s));
  EXPECT_EQ(backend_->starts, 0);
  EXPECT_EQ(exits_, std::vector<int>{0});
}

// A fixed window's position is stored on close as "x,y" in a section named after the server and
// the desktop size, and read back for the same pair. Stored values that are off every screen or do
// not parse as two numbers are ignored.
TEST_F(SessionWindowTest, AFixedWindowComesBackWhereItWasForTheSameServerAndSize) {
  auto fixed = [](int width, int height) {
    return [=](SessionWindowParts& p) { p.settings.fixed = {10, 10, width, height}; };
  };
  auto window = Make(false, fixed(800, 600));
  window->Start();
  // The layout is activated so that sizes are settled before the control's size is read.
  window->layout()->activate();
  // The remote desktop is shown at its own size, not scaled into the window's frame.
  EXPECT_EQ(window->control().size(), QSize(800, 600));
  ASSERT_NE(window->placement(), nullptr);
  EXPECT_EQ(window->placement()->section(), "RDP - ts1 - 800 x 600");
  window->move(130, 70);
  window->close();
  EXPECT_EQ(platform::ReadRegString(registry_, Hive::kCurrentUser, kPlacementKey,
                                    "RDP - ts1 - 800 x 600"),
            "130,70");
  window = Make(false, fixed(800, 600));
  window->Start();
  EXPECT_EQ(window->pos(), QPoint(130, 70));
  window->close();
  // Another desktop size is another section.
  window = Make(false, fixed(640, 480));
  window->Start();
  EXPECT_NE(window->pos(), QPoint(130, 70));
  window->close();
  // A position on no screen any more, or one that does not read, is not taken.
  for (const char* kept : {"-5000,-5000", "130", "130,x", ""}) {
    SCOPED_TRACE(kept);
    platform::WriteRegString(registry_, Hive::kCurrentUser, kPlacementKey, "RDP - ts1 - 800 x 600",
                             kept);
    window = Make(false, fixed(800, 600));
    window->Start();
    EXPECT_NE(window->pos(), QPoint(-5000, -5000));
    EXPECT_NE(window->pos(), QPoint(130, 70));
    // The next pass writes its own stored value before making a window, so nothing this window
    // might store carries over.
    window.reset();
  }
  // A seamless window keeps no position.
  window = Make(true);
  window->Start();
  EXPECT_EQ(window->placement(), nullptr);
}

// Panel 0 shows the connection state, panel 1 the redirections and panel 2 the security.
// DrawStatusPanel gives each panel its images with x offsets; redirected devices and printers, for
// example, draw two images, at 0 and 36.
TEST_F(SessionWindowTest, TheStatusBarFollowsTheConnection) {
  auto window = Make(false, [](SessionWindowParts& p) {
    p.settings.use_tls = true;
    p.settings.redirect_printers = true;
  });
  window->Start();
  ASSERT_TRUE(testing::PumpUntil([&] { return window->status_text(0) == "Connecting"; }, 2s));
  EXPECT_EQ(window->status_text(1), "REDIRS");
  EXPECT_EQ(window->status_text(2), "SSL/TLS");
  EXPECT_EQ(DrawStatusPanel(0, window->status_text(0), window->status_state()).images,
            (std::vector<PanelImage>{{kImageNotConnected, 0}}));
  EXPECT_EQ(DrawStatusPanel(1, window->status_text(1), window->status_state()).images,
            (std::vector<PanelImage>{{kImageDevices, 0}, {kImagePrinters, 36}}));
  EXPECT_EQ(DrawStatusPanel(2, window->status_text(2), window->status_state()).images,
            (std::vector<PanelImage>{{kImageTlsQuestionable, 0}}));
  // The tunnel's peer was the relay's self-signed certificate.
  window->tunnel_shared().SetPeer(18, "ts1");
  backend_->Connected();
  ASSERT_TRUE(testing::PumpUntil([&] { return window->status_text(0) == "Connected"; }, 2s));
  EXPECT_EQ(DrawStatusPanel(0, window->status_text(0), window->status_state()).images,
            (std::vector<PanelImage>{{kImageConnected, 0}}));
  EXPECT_EQ(DrawStatusPanel(2, window->status_text(2), window->status_state()).images,
            (std::vector<PanelImage>{{kImageTlsAccepted, 0}}));
  backend_->LoginComplete();
  ASSERT_TRUE(testing::PumpUntil([&] { return window->status_text(0) == "Logged on"; }, 2s));
  window->close();
}

// A warning only shows a message and keeps the mark. A fatal error shows its code and description,
// stops the tick timer and removes the mark, but neither ends the window nor exits. The end of the
// session still comes from the later disconnection, with that disconnection's own message.
TEST_F(SessionWindowTest, AFatalErrorDropsTheMarkAndTheWindowWaitsForTheDisconnection) {
  auto window = Make();
  window->Start();
  backend_->Connected();
  ASSERT_TRUE(testing::PumpUntil([&] { return Marked(); }, 2s));
  backend_->Warning(1);
  ASSERT_TRUE(testing::PumpUntil([&] { return !messages_.empty(); }, 2s));
  EXPECT_EQ(messages_, std::vector<std::string>{"warning: Kavu Client - Warning Code = 1"});
  EXPECT_TRUE(Marked());
  messages_.clear();
  backend_->FatalError(2, "out of memory");
  ASSERT_TRUE(testing::PumpUntil([&] { return !messages_.empty(); }, 2s));
  EXPECT_EQ(messages_,
            std::vector<std::string>{"warning: A fatal error has caused an unexpected session "
                                     "termination\r\nCode 2  Desc: out of memory"});
  // The timer is stopped: no tick writes the mark again.
  Pump(5 * tick_);
  EXPECT_FALSE(Marked());
  EXPECT_FALSE(window->ended());
  EXPECT_TRUE(exits_.empty());
  messages_.clear();
  backend_->End(3);
  ASSERT_TRUE(testing::PumpUntil([&] { return window->ended(); }, 2s));
  EXPECT_EQ(messages_, std::vector<std::string>{
                           "info: Remote disconnection by server. This is not an error code."});
}

// A changed server certificate is put to the user with its names and both fingerprints. The
// backend's call returns the answer. A yes lets the session connect and keeps the mark. A no exits
// with code 0 at once and removes the mark, and the following End(1) shows nothing, although
// reason 1 otherwise has an info text.
TEST_F(SessionWindowTest, AChangedServerCertificateIsAskedAboutAndANoEndsTheLaunch) {
  platform::CertificateQuestion q;
  q.target = "ts1";
  q.common_name = "ts1.farm";
  q.issuer = "farm CA";
  q.fingerprint = "aa:bb";
  q.known_fingerprint = "cc:dd";
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    questions_.clear();
    messages_.clear();
    exits_.clear();
    answer_ = answer;
    auto window = Make();
    window->Start();
    ASSERT_TRUE(testing::PumpUntil([&] { return Marked(); }, 2s));
    // The backend's thread waits for the window's answer.
    std::future<bool> result =
        std::async(std::launch::async, [&] { return backend_->Certificate(q); });
    ASSERT_TRUE(
        testing::PumpUntil([&] { return result.wait_for(0ms) == std::future_status::ready; }, 2s));
    EXPECT_EQ(result.get(), answer);
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0],
              "The certificate of the remote computer ts1 is not the one it showed before."
              "\r\n\nIssued to: ts1.farm\r\nIssued by: farm CA\r\nFingerprint now: aa:bb"
              "\r\nFingerprint before: cc:dd\r\n\nDo you wish to continue with this connection ?");
    if (answer) {
      backend_->Connected();
      Pump(3 * tick_);
      EXPECT_TRUE(exits_.empty());
      EXPECT_TRUE(Marked());
      window->close();
    } else {
      EXPECT_EQ(exits_, std::vector<int>{0});
      EXPECT_FALSE(Marked());
      // The refused connection ends without a message of its own.
      backend_->End(1);
      Pump(3 * tick_);
      EXPECT_TRUE(messages_.empty());
      EXPECT_FALSE(Marked());
    }
  }
}

}  // namespace
}  // namespace kavu::client
