// The reporting thread against real X11 windows on an Xvfb of the test's own, writing through
// the in-session channel API to the session's real channel server, with the test in the
// client connection's place; and the same reporter beside the window handler of the session's
// other desktop, read by the client's window table.
#include "logon/seamless_reporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/launch/window_table.h"
#include "platform/desktop/tests/test_windows.h"
#include "platform/termsrv/session_channels.h"
#include "session/seamless_channel.h"
#include "session/seamless_handler.h"
#include "session/tests/handler_fakes.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::logon {
namespace {

using namespace std::chrono_literals;
using kavu::testing::WaitUntil;
using platform::ChannelStatus;
using Messages = std::vector<std::string>;

constexpr uint32_t kSession = 3;

// Only the connect state matters to the reporter; the rest is for the logon path.
class StateFacts final : public SessionFacts {
 public:
  int32_t GetMySessionId() override { return kSession; }
  int32_t GetSessionState(int32_t session) override {
    return session == static_cast<int32_t>(kSession) ? state.load() : -1;
  }
  std::string GetClientName(int32_t) override { return ""; }
  std::string GetApplicationName(int32_t) override { return ""; }
  std::optional<std::string> GetInitialProgram(int32_t) override { return std::nullopt; }
  std::string GetWorkingDirectory(int32_t) override { return ""; }
  std::string GetClientIPAddress(int32_t) override { return ""; }
  std::atomic<int32_t> state{0};
};

// The client end of the session's channels: joins "SEAMLES" and keeps what arrives on it.
class FakeConnection {
 public:
  explicit FakeConnection(platform::SessionChannels& channels) : channels_(channels) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeConnection() {
    stop_ = true;
    thread_.join();
  }
  std::shared_ptr<platform::ChannelLink> link() { return link_; }
  // What has arrived so far: a write that returned has reached the link, and the link is
  // drained here too, so nothing written before the call is missed.
  Messages Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Serve();
    return std::exchange(messages_, {});
  }

 private:
  void Serve() {
    for (platform::ChannelRequest& r : link_->TakeAll()) {
      if (r.kind == platform::ChannelRequest::Kind::kOpen) {
        channels_.OpenResult(
            r.handle, r.channel == "SEAMLES" ? ChannelStatus::kOk : ChannelStatus::kNotJoined);
      } else {
        messages_.push_back(r.data);
      }
    }
    channels_.Wake();
  }
  void Loop() {
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Serve();
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  platform::SessionChannels& channels_;
  std::shared_ptr<platform::ChannelLink> link_ = std::make_shared<platform::ChannelLink>(64, [] {});
  std::mutex mutex_;
  Messages messages_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SeamlessReporterTest : public kavu::testing::XvfbFixture {
 protected:
  void SetUp() override {
    XvfbFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("KAVU_ROOT", tm_.root().c_str(), 1);
    setenv("KAVU_SESSION", std::to_string(kSession).c_str(), 1);
    std::string error;
    channels_ = platform::SessionChannels::Start(
        tm_.machine(), kSession, [](const std::string&) {}, &error);
    ASSERT_NE(channels_, nullptr) << error;
    connection_ = std::make_unique<FakeConnection>(*channels_);
    windows_ = std::make_unique<platform::TestWindows>(display_name());
    ASSERT_TRUE(windows_->ok());
    source_ = std::make_unique<XWindowSource>(display_name());
    std::string desktop_error;
    desktop_ = platform::XDesktop::Open(display_name(), &desktop_error);
    ASSERT_NE(desktop_, nullptr) << desktop_error;
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(pause_mutex_);
      stopping_ = true;
    }
    pause_end_.notify_all();
    reporter_.reset();
    if (channels_ != nullptr && connection_ != nullptr) channels_->Detach(connection_->link());
    connection_.reset();
    channels_.reset();
    source_.reset();
    desktop_.reset();
    windows_.reset();
    unsetenv("KAVU_SESSION");
    unsetenv("KAVU_ROOT");
    XvfbFixture::TearDown();
  }

  void Connect() { channels_->Attach(connection_->link()); }

  // The reporter's pauses are real, and over when the test ends.
  void MakeReporter() {
    reporter_ = std::make_unique<SeamlessReporter>(
        *source_, facts_, SendSeamlessMessage, [this](std::chrono::milliseconds d) {
          std::unique_lock<std::mutex> lock(pause_mutex_);
          pause_end_.wait_for(lock, d, [this] { return stopping_; });
        });
  }

  // Waits until `message` has reached the client; what came meanwhile goes into `seen`.
  bool Arrives(const std::string& message, Messages* seen) {
    return WaitUntil(
        [&] {
          for (std::string& m : connection_->Take()) seen->push_back(std::move(m));
          return std::find(seen->begin(), seen->end(), message) != seen->end();
        },
        10s);
  }

  xcb_window_t Show(const std::string& title, int x, int y) {
    platform::TestWindowSpec spec;
    spec.latin1_name = title;
    spec.x = x;
    spec.y = y;
    xcb_window_t w = windows_->Create(spec, display().wm_pid() > 0);
    EXPECT_NE(w, XCB_WINDOW_NONE);
    WaitSettled();
    return w;
  }

  // Waits until the window manager has done with every window: two readings alike.
  void WaitSettled() {
    std::vector<platform::WindowFacts> before;
    auto same = [](const std::vector<platform::WindowFacts>& a,
                   const std::vector<platform::WindowFacts>& b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || a[i].rect != b[i].rect || a[i].visible != b[i].visible ||
            a[i].title != b[i].title) {
          return false;
        }
      }
      return true;
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::this_thread::sleep_for(50ms);
          std::vector<platform::WindowFacts> now = desktop_->TopLevelWindows();
          bool settled = same(before, now);
          before = now;
          return settled;
        },
        5s));
  }

  std::string RectOf(xcb_window_t w) {
    std::optional<platform::WindowFacts> f = desktop_->Facts(w);
    if (!f) return "none";
    return seamless::FormatRect({f->rect.left, f->rect.top, f->rect.right, f->rect.bottom});
  }

  void SetTitle(xcb_window_t w, const std::string& title) {
    xcb_change_property(windows_->connection(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, static_cast<uint32_t>(title.size()), title.data());
    xcb_flush(windows_->connection());
    WaitSettled();
  }

  void Unmap(xcb_window_t w) {
    xcb_unmap_window(windows_->connection(), w);
    xcb_flush(windows_->connection());
    ASSERT_TRUE(WaitUntil([&] {
      std::optional<platform::WindowFacts> f = desktop_->Facts(w);
      return !f || !f->visible;
    }));
    WaitSettled();
  }

  void Map(xcb_window_t w) {
    xcb_map_window(windows_->connection(), w);
    xcb_flush(windows_->connection());
    ASSERT_TRUE(WaitUntil([&] {
      std::optional<platform::WindowFacts> f = desktop_->Facts(w);
      return f && f->visible;
    }));
    WaitSettled();
  }

  void Destroy(xcb_window_t w) {
    xcb_destroy_window(windows_->connection(), w);
    xcb_flush(windows_->connection());
    ASSERT_TRUE(WaitUntil([&] { return !desktop_->IsWindow(w); }));
  }

  // One round, and what reached the client for it (every write is answered before it returns).
  Messages RoundMessages() {
    reporter_->Round();
    return connection_->Take();
  }

  // What the client knows a window of this (Winlogon) desktop by.
  static std::string Id(xcb_window_t w) { return std::to_string(w | seamless::kWinlogonWindowTag); }
  static std::string Set(xcb_window_t w, const std::string& title, const std::string& rect) {
    return "SET" + Id(w) +
           "\x1B"
           "  " +
           title + "\x1B" + rect + "\x1B";
  }
  static std::string Upd(xcb_window_t w, const std::string& title, const std::string& rect) {
    return "UPD" + Id(w) + "\x1B" + title + "\x1B" + rect + "\x1B";
  }
  static std::string Rem(xcb_window_t w) { return "REM" + Id(w) + "\x1B"; }

  kavu::testing::TempMachine tm_;
  std::unique_ptr<platform::SessionChannels> channels_;
  std::unique_ptr<FakeConnection> connection_;
  std::unique_ptr<platform::TestWindows> windows_;
  std::unique_ptr<XWindowSource> source_;
  std::unique_ptr<platform::XDesktop> desktop_;
  StateFacts facts_;
  std::mutex pause_mutex_;
  std::condition_variable pause_end_;
  bool stopping_ = false;
  std::unique_ptr<SeamlessReporter> reporter_;
};

TEST_F(SeamlessReporterTest, ReportsNewChangedHiddenAndGoneWindows) {
  Connect();
  MakeReporter();
  EXPECT_TRUE(reporter_->seamless_session());
  EXPECT_EQ(connection_->Take(), Messages{"INIT"});

  xcb_window_t logon = Show("Log On to Windows", 100, 80);
  const std::string rect = RectOf(logon);
  EXPECT_EQ(RoundMessages(),
            (Messages{"UPDATE_START", Set(logon, "Log On to Windows", rect), "UPDATE_END"}));
  // The first scan after "SET" sends the bare title once; then a quiet round writes nothing.
  EXPECT_EQ(RoundMessages(),
            (Messages{"UPDATE_START", Upd(logon, "Log On to Windows", rect), "UPDATE_END"}));
  EXPECT_EQ(RoundMessages(), Messages{});

  SetTitle(logon, "A");
  RoundMessages();
  SetTitle(logon, "B");
  EXPECT_EQ(RoundMessages(), (Messages{"UPDATE_START", Upd(logon, "B", rect), "UPDATE_END"}));

  // Hidden: "REM"; shown again: "SET" with the prefix, then one "UPD".
  Unmap(logon);
  EXPECT_EQ(RoundMessages(), (Messages{"UPDATE_START", Rem(logon), "UPDATE_END"}));
  EXPECT_EQ(RoundMessages(), Messages{});
  Map(logon);
  const std::string shown_rect = RectOf(logon);
  EXPECT_EQ(RoundMessages(), (Messages{"UPDATE_START", Set(logon, "B", shown_rect), "UPDATE_END"}));
  EXPECT_EQ(RoundMessages(), (Messages{"UPDATE_START", Upd(logon, "B", shown_rect), "UPDATE_END"}));

  // Two windows gone in one scan: two "REM" in list order inside one round.
  xcb_window_t status = Show("Authenticating", 300, 300);
  const std::string long_title(100, 'x');
  xcb_window_t wide = Show(long_title, 200, 400);
  Messages both = RoundMessages();
  ASSERT_EQ(both.size(), 4u);
  EXPECT_EQ(both[0], "UPDATE_START");
  EXPECT_EQ(both[3], "UPDATE_END");
  // The stacking order decides which comes first; each appears once.
  Messages sets = {both[1], both[2]};
  std::sort(sets.begin(), sets.end());
  Messages expected = {Set(status, "Authenticating", RectOf(status)),
                       Set(wide, std::string(79, 'x'), RectOf(wide))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sets, expected);
  Messages upds = RoundMessages();
  ASSERT_EQ(upds.size(), 4u);
  EXPECT_TRUE(std::find(upds.begin(), upds.end(), Upd(wide, std::string(79, 'x'), RectOf(wide))) !=
              upds.end());
  EXPECT_EQ(RoundMessages(), Messages{}) << "a title cut to 79 bytes compares equal";

  Destroy(logon);
  Destroy(status);
  // The rows in the order the windows were first reported: logon, then status/wide.
  Messages gone = RoundMessages();
  ASSERT_EQ(gone.size(), 4u);
  EXPECT_EQ(gone[0], "UPDATE_START");
  EXPECT_EQ(gone[1], Rem(logon));
  EXPECT_EQ(gone[2], Rem(status));
  EXPECT_EQ(gone[3], "UPDATE_END");
  EXPECT_EQ(RoundMessages(), Messages{}) << "both rows were removed";
}

TEST_F(SeamlessReporterTest, AWindowGoneBeforeTheWindowManagerSawItIsRemovedAndItsFrameNotSet) {
  Connect();
  MakeReporter();
  connection_->Take();
  xcb_window_t closing = Show("Closing", 120, 90);
  RoundMessages();
  RoundMessages();
  ASSERT_EQ(RoundMessages(), Messages{});
  {
    // The window manager is held: the frame it made stays, empty, while the reporter scans.
    kavu::testing::HeldProcess wm(display().wm_pid());
    ASSERT_TRUE(wm.held());
    xcb_connection_t* c = windows_->connection();
    xcb_destroy_window(c, closing);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_EQ(RoundMessages(), (Messages{"UPDATE_START", Rem(closing), "UPDATE_END"}));
    EXPECT_EQ(RoundMessages(), Messages{});
  }
  WaitSettled();
  EXPECT_EQ(RoundMessages(), Messages{});
}

// The desktop's windows through the fixture's source, counting the listings.
class CountingSource final : public WindowSource {
 public:
  explicit CountingSource(WindowSource& inner) : inner_(inner) {}
  std::vector<platform::WindowFacts> TopLevelWindows() override {
    ++listings_;
    return inner_.TopLevelWindows();
  }
  bool HearsChanges() override { return inner_.HearsChanges(); }
  bool WaitForChange(std::chrono::milliseconds limit) override {
    return inner_.WaitForChange(limit);
  }
  bool Unchanged() override { return inner_.Unchanged(); }
  int listings() const { return listings_; }

 private:
  WindowSource& inner_;
  int listings_ = 0;
};

TEST_F(SeamlessReporterTest, ARoundOfADesktopThatToldOfNoChangeListsNoWindow) {
  Connect();
  CountingSource counting(*source_);
  reporter_ = std::make_unique<SeamlessReporter>(counting, facts_, SendSeamlessMessage,
                                                 [](std::chrono::milliseconds) {});
  EXPECT_EQ(connection_->Take(), Messages{"INIT"});
  xcb_window_t logon = Show("Log On", 100, 80);
  const std::string rect = RectOf(logon);
  EXPECT_EQ(RoundMessages(), (Messages{"UPDATE_START", Set(logon, "Log On", rect), "UPDATE_END"}));
  EXPECT_EQ(RoundMessages(), (Messages{"UPDATE_START", Upd(logon, "Log On", rect), "UPDATE_END"}));
  EXPECT_EQ(RoundMessages(), Messages{});
  const int listed = counting.listings();
  for (int round = 0; round < 8; ++round) EXPECT_EQ(RoundMessages(), Messages{}) << round;
  EXPECT_EQ(counting.listings(), listed) << "quiet rounds list the windows";

  SetTitle(logon, "Changed");
  EXPECT_EQ(RoundMessages(), (Messages{"UPDATE_START", Upd(logon, "Changed", rect), "UPDATE_END"}));
  EXPECT_EQ(counting.listings(), listed + 1);
  EXPECT_EQ(RoundMessages(), Messages{});
}

TEST_F(SeamlessReporterTest, AReconnectionSendsOneInitAndNoSetForKnownWindows) {
  Connect();
  MakeReporter();
  xcb_window_t logon = Show("Log On", 100, 80);
  const std::string rect = RectOf(logon);
  connection_->Take();
  RoundMessages();
  RoundMessages();

  // Disconnected: writes fail and nothing is noticed; the state is not active.
  channels_->Detach(connection_->link());
  facts_.state = 4;
  SetTitle(logon, "Changed while away");
  reporter_->Round();
  EXPECT_TRUE(reporter_->channel_ready()) << "only a new INIT changes readiness";
  reporter_->Round();
  EXPECT_EQ(connection_->Take(), Messages{});

  Connect();
  facts_.state = 0;
  EXPECT_EQ(RoundMessages(), Messages{"INIT"}) << "the list was kept: the change went out unseen";
  EXPECT_EQ(RoundMessages(), Messages{}) << "only one INIT";

  // A state of -1 (no session library) never sends INIT; a later 0 does.
  facts_.state = -1;
  EXPECT_EQ(RoundMessages(), Messages{});
  facts_.state = 0;
  EXPECT_EQ(RoundMessages(), Messages{"INIT"});
  SetTitle(logon, "Log On");
  EXPECT_EQ(RoundMessages(), (Messages{"UPDATE_START", Upd(logon, "Log On", rect), "UPDATE_END"}));
}

TEST_F(SeamlessReporterTest, APausedReporterScansNothingUntilInitSucceeds) {
  Connect();
  MakeReporter();
  Show("Log On", 100, 80);
  connection_->Take();
  channels_->Detach(connection_->link());
  facts_.state = 4;
  reporter_->Round();
  facts_.state = 0;
  reporter_->Round();  // the INIT fails: paused
  EXPECT_FALSE(reporter_->channel_ready());
  Connect();
  EXPECT_EQ(RoundMessages(), Messages{}) << "no scan while paused, even with a client back";
  facts_.state = 1;
  RoundMessages();
  facts_.state = 0;
  Messages back = RoundMessages();
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back[0], "INIT");
  EXPECT_TRUE(reporter_->channel_ready());
  EXPECT_GT(back.size(), 1u) << "the windows not yet reported go out in the same round";
}

TEST_F(SeamlessReporterTest, TheThreadReportsOnItsOwnAndTheConsoleNever) {
  // No client on the session (as on the console): the first INIT fails, the thread ends.
  MakeReporter();
  EXPECT_FALSE(reporter_->seamless_session());
  reporter_->Start();
  reporter_->Stop();
  Connect();
  Show("Log On", 100, 80);
  EXPECT_EQ(connection_->Take(), Messages{});
  reporter_.reset();

  MakeReporter();
  ASSERT_TRUE(reporter_->seamless_session());
  reporter_->Start();
  Messages seen;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (std::string& m : connection_->Take()) seen.push_back(std::move(m));
        return std::count(seen.begin(), seen.end(), "UPDATE_END") >= 2;
      },
      10s));
  reporter_->Stop();
  ASSERT_GE(seen.size(), 7u);
  EXPECT_EQ(seen[0], "INIT");
  EXPECT_EQ(seen[1], "UPDATE_START");
  EXPECT_TRUE(seen[2].starts_with("SET")) << seen[2];
  EXPECT_EQ(seen[3], "UPDATE_END");
  EXPECT_EQ(seen[4], "UPDATE_START");
  EXPECT_TRUE(seen[5].starts_with("UPD")) << seen[5];
  EXPECT_EQ(seen[6], "UPDATE_END");
}

TEST_F(SeamlessReporterTest, AChangeIsReportedAtOnceHoweverLongThePause) {
  Connect();
  MakeReporter();
  xcb_window_t logon = Show("Log On", 100, 80);
  // No round comes of the pause while the test runs: only the desktop's changes bring them.
  reporter_->set_round_pause(std::chrono::hours(1));
  reporter_->Start();
  Messages seen;
  ASSERT_TRUE(Arrives(Set(logon, "Log On", RectOf(logon)), &seen));

  const uint32_t xy[] = {300, 200};
  xcb_configure_window(windows_->connection(), logon, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                       xy);
  xcb_flush(windows_->connection());
  WaitSettled();
  EXPECT_TRUE(Arrives(Upd(logon, "Log On", RectOf(logon)), &seen)) << "moved";
  SetTitle(logon, "Password");
  EXPECT_TRUE(Arrives(Upd(logon, "Password", RectOf(logon)), &seen)) << "retitled";
  Unmap(logon);
  EXPECT_TRUE(Arrives(Rem(logon), &seen)) << "hidden";
  reporter_->Stop();
  EXPECT_EQ(seen.front(), "INIT");
}

// A session's two desktops, each a fresh X server whose first client makes one window: the two
// windows have the same X id. The logon library's reporter tells of the Winlogon desktop's, the
// window handler of the Default desktop's, both through the session's real channel server; the
// client's window table reads what arrives and sends its commands back to the handler.
class TwoDesktopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::DisplayOptions options;
    options.window_manager = false;  // nothing but the test's own clients on either server
    kavu::testing::StartTestDisplay(options, &winlogon_display_);
    if (IsSkipped() || HasFatalFailure()) return;
    kavu::testing::StartTestDisplay(options, &default_display_);
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("KAVU_ROOT", tm_.root().c_str(), 1);
    setenv("KAVU_SESSION", std::to_string(kSession).c_str(), 1);
    std::string error;
    channels_ = platform::SessionChannels::Start(
        tm_.machine(), kSession, [](const std::string&) {}, &error);
    ASSERT_NE(channels_, nullptr) << error;
    connection_ = std::make_unique<FakeConnection>(*channels_);
    channels_->Attach(connection_->link());
  }
  void TearDown() override {
    handler_.reset();
    reporter_.reset();
    if (channels_ != nullptr && connection_ != nullptr) channels_->Detach(connection_->link());
    connection_.reset();
    channels_.reset();
    source_.reset();
    desktop_.reset();
    default_windows_.reset();
    winlogon_windows_.reset();
    unsetenv("KAVU_SESSION");
    unsetenv("KAVU_ROOT");
    default_display_.reset();
    winlogon_display_.reset();
  }

  // The window handler of the Default desktop, its channel the real one.
  void MakeHandler() {
    std::string error;
    desktop_ = platform::XDesktop::Open(default_display_->name(), &error);
    ASSERT_NE(desktop_, nullptr) << error;
    desktop_->set_action_limit(500ms);
    facts_.session_id = kSession;
    facts_.initial_program = "/nonexistent/app";
    session::HandlerParts parts;
    parts.machine = &tm_.machine();
    parts.registry = &registry_;
    parts.desktop = desktop_.get();
    parts.facts = &facts_;
    parts.channel = &channel_;
    parts.clock = &clock_;
    handler_ = std::make_unique<session::SeamlessHandler>(std::move(parts),
                                                          session::Credentials{"alice", "", ""});
    ASSERT_TRUE(handler_->FormCreate());
  }

  // Everything the client got so far, into its table.
  void Feed() {
    for (const std::string& m : connection_->Take()) {
      log_ += m + "\n";
      table_.Receive(seamless::kChannelName, m);
    }
  }

  const client::RemoteWindow* Row(const std::string& title) const {
    for (const client::RemoteWindow& w : table_.windows()) {
      if (w.title == title) return &w;
    }
    return nullptr;
  }

  // The client's command for one of its rows, carried out by the handler's next tick.
  void Command(seamless::CommandKind kind, const std::string& id) {
    const std::vector<uint8_t> units = seamless::EncodeCommand(
        seamless::WindowCommandText(kind, static_cast<uint32_t>(std::stoul(id))));
    channels_->Deliver(std::string(seamless::kChannelName),
                       std::string(units.begin(), units.end()));
    ASSERT_TRUE(WaitUntil([&] { return handler_->command_queue().size() == 1; }, 10s));
    handler_->Timer2Timer();
    ASSERT_EQ(handler_->command_queue().size(), 0u);
  }

  bool Minimised(xcb_window_t w) {
    std::optional<platform::WindowFacts> f = desktop_->Facts(w);
    return f && f->minimised;
  }

  kavu::testing::TempMachine tm_;
  std::unique_ptr<platform::XDisplay> winlogon_display_;
  std::unique_ptr<platform::XDisplay> default_display_;
  std::unique_ptr<platform::TestWindows> winlogon_windows_;
  std::unique_ptr<platform::TestWindows> default_windows_;
  std::unique_ptr<platform::SessionChannels> channels_;
  std::unique_ptr<FakeConnection> connection_;
  std::unique_ptr<XWindowSource> source_;
  StateFacts logon_facts_;
  std::unique_ptr<SeamlessReporter> reporter_;
  std::unique_ptr<platform::XDesktop> desktop_;
  session::FakeSessionFacts facts_;
  kavu::testing::FakeRegistry registry_;
  kavu::testing::FakeClock clock_;
  session::WtsSeamlessChannel channel_;
  std::unique_ptr<session::SeamlessHandler> handler_;
  client::WindowTable table_;
  std::string log_;
};

TEST_F(TwoDesktopsTest, TheClientKeepsWindowsOfTheSameXIdApartAndCommandsReachTheirOwn) {
  winlogon_windows_ = std::make_unique<platform::TestWindows>(winlogon_display_->name());
  default_windows_ = std::make_unique<platform::TestWindows>(default_display_->name());
  ASSERT_TRUE(winlogon_windows_->ok() && default_windows_->ok());
  platform::TestWindowSpec logon_spec;
  logon_spec.latin1_name = "Log On";
  logon_spec.x = 300;
  logon_spec.y = 300;
  const xcb_window_t logon = winlogon_windows_->Create(logon_spec, false);
  platform::TestWindowSpec editor_spec;
  editor_spec.net_name = "Editor";
  const xcb_window_t editor = default_windows_->Create(editor_spec, false);
  ASSERT_NE(logon, XCB_WINDOW_NONE);
  ASSERT_NE(editor, XCB_WINDOW_NONE);
  ASSERT_EQ(logon, editor) << "the first clients of two fresh servers make the same ids";

  // The handler reports its desktop first, then the logon library's reporter its own.
  MakeHandler();
  handler_->Timer1Timer();
  handler_->Timer2Timer();
  source_ = std::make_unique<XWindowSource>(winlogon_display_->name());
  reporter_ = std::make_unique<SeamlessReporter>(
      *source_, logon_facts_, SendSeamlessMessage,
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  ASSERT_TRUE(reporter_->seamless_session());
  reporter_->Round();
  Feed();
  const client::RemoteWindow* program = Row("**Editor");
  const client::RemoteWindow* winlogon = Row("  Log On");
  ASSERT_NE(program, nullptr) << log_;
  ASSERT_NE(winlogon, nullptr) << log_;
  EXPECT_NE(program->id, winlogon->id) << log_;
  EXPECT_TRUE(program->has_proxy);
  EXPECT_FALSE(winlogon->has_proxy);
  const std::string program_id = program->id;
  const std::string winlogon_id = winlogon->id;

  // A command for the Winlogon desktop's window leaves the program's window alone; one for the
  // program's window reaches it.
  Command(seamless::CommandKind::kMinimise, winlogon_id);
  EXPECT_FALSE(Minimised(editor)) << "the Default desktop's window took the Winlogon one's command";
  Command(seamless::CommandKind::kMinimise, program_id);
  EXPECT_TRUE(Minimised(editor));
  handler_->Timer2Timer();
  Feed();
  program = Row("Editor");
  ASSERT_NE(program, nullptr) << log_;
  EXPECT_EQ(program->id, program_id);
  EXPECT_TRUE(program->minimised) << log_;

  // The logon window goes: the client drops its row only, and the program keeps its entry.
  xcb_unmap_window(winlogon_windows_->connection(), logon);
  xcb_flush(winlogon_windows_->connection());
  ASSERT_TRUE(WaitUntil(
      [&] {
        reporter_->Round();
        Feed();
        return table_.Find(winlogon_id) == nullptr;
      },
      10s))
      << log_;
  ASSERT_EQ(table_.windows().size(), 1u) << log_;
  EXPECT_EQ(table_.windows()[0].id, program_id);
  EXPECT_TRUE(table_.windows()[0].has_proxy);
  Command(seamless::CommandKind::kRestore, program_id);
  EXPECT_FALSE(Minimised(editor));
}

}  // namespace
}  // namespace kavu::logon
