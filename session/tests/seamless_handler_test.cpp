// The handler's waits, watch and log-off, driven by an injected clock, over real processes of
// a session and the real X11 windows of an Xvfb.
#include "session/seamless_handler.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "platform/desktop/tests/test_windows.h"
#include "platform/perfdata/proc_processes.h"
#include "session/tests/handler_fakes.h"
#include "shared/seamless_protocol.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Hive;
using testing::ChildProcess;

// Fixture over one Xvfb display: an XDesktop opened on it, a temporary machine, a folder of
// program copies, and fakes for the registry, session facts, channel and clock. Handler() builds
// the handler lazily from these parts, so a test sets facts_, registry_, watch_desktop_ or
// start_requested_ before its first call to Handler(). Each Run() starts a sleep copy in session
// 7.
class SeamlessHandlerTest : public testing::XvfbFixture {
 protected:
  void SetUp() override {
    XvfbFixture::SetUp();
    // Nothing below can work without the base's display, so a skipped or failed Xvfb ends the
    // setup here.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    desktop_ = platform::XDesktop::Open(display_name(), &error);
    ASSERT_NE(desktop_, nullptr) << error;
    desktop_->set_action_limit(500ms);
    fs::create_directories(programs_ / "My Apps");
    app_ = programs_ / "My Apps" / "app";
    // The path is quoted and followed by a switch; the first test expects the handler to name it
    // "APP.EXE", the quotes and the switch left out.
    facts_.initial_program = "\"" + app_.string() + "\" /switch";
    // The session is never empty: a helper of the platform lives in it all along.
    resident_ = Run("dbus-daemon");
  }
  // The handler goes first because it holds raw pointers to the desktop, registry, facts, channel
  // and clock. The desktop is closed before the Xvfb base tears its display down.
  void TearDown() override {
    handler_.reset();
    resident_.reset();
    desktop_.reset();
    XvfbFixture::TearDown();
  }

  // A program of session 7 under `name` (a copy of sleep), as the session's programs run.
  std::unique_ptr<ChildProcess> Run(const std::string& name) {
    // "app" is the path of the initial program in "My Apps", so that process is the one the
    // handler waits for. Any other name is a copy directly in the program folder.
    fs::path path = name == "app" ? app_ : programs_ / name;
    // The copy is made once per name: later runs of the same name reuse the file, and each process
    // then shows the name it was given rather than "sleep".
    if (!fs::exists(path)) fs::copy_file("/usr/bin/sleep", path);
    // "600" keeps the copy of sleep alive for ten minutes, longer than any test here. Its
    // environment holds only the machine's root entry and the session marker.
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{path.string(), "600"},
        std::vector<std::string>{machine_.machine().RootEnvironmentEntry(), "KAVU_SESSION=7"});
    // Seen once its executable is the copy, not the test's own, and its environment (which
    // tells its session) is the new program's: a program just started shows the first before
    // the second.
    EXPECT_TRUE(testing::WaitUntil([&] {
      // The error_code overload yields an empty path instead of throwing while the /proc entry is
      // still missing or unreadable.
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", ec) == path &&
             platform::perf::ProcessEnvironmentHas(child->pid(), "KAVU_SESSION=7");
    }));
    return child;
  }

  // The handler is built on the first call and then reused. A loop that resets handler_ gets a new
  // one with the settings of its case on the next call.
  SeamlessHandler& Handler() {
    if (!handler_) {
      HandlerParts parts;
      parts.machine = &machine_.machine();
      // The handler keeps this pointer. The loops therefore replace registry_ only just before
      // resetting handler_, and call nothing on the old handler in between.
      parts.registry = registry_.get();
      parts.desktop = desktop_.get();
      parts.facts = &facts_;
      parts.channel = &channel_;
      parts.clock = &clock_;
      parts.watch_desktop = watch_desktop_;
      // Records each start as "user line in dir" for the tests to compare. It starts nothing
      // itself: only start_requested_, when set, runs something, and its answer is the start's
      // result.
      parts.run_as = [this](const Credentials& c, const std::string& line, const std::string& dir) {
        started_.push_back(c.user + " " + line + " in " + dir);
        return start_requested_ ? start_requested_(line) : false;
      };
      handler_ =
          std::make_unique<SeamlessHandler>(std::move(parts), Credentials{"alice", "", "secret"});
      // EXPECT rather than ASSERT because this helper returns a reference and cannot return early.
      EXPECT_TRUE(handler_->FormCreate());
    }
    return *handler_;
  }

  // Runs the handler for `span` of the injected clock; false when it ended.
  bool RunFor(platform::Clock::Duration span) { return Handler().RunUntil(clock_.Now() + span); }

  // Counts exact copies of a whole message among everything the fake channel has sent since its
  // last clear.
  size_t Count(const std::string& message) const {
    std::vector<std::string> sent = channel_.sent();
    return static_cast<size_t>(std::count(sent.begin(), sent.end(), message));
  }

  testing::TempMachine machine_;
  testing::TempDir dir_;
  // dir_ is declared before programs_, so it already exists when its path is copied here.
  fs::path programs_ = dir_.path();
  fs::path app_;
  testing::FakeClock clock_;
  std::unique_ptr<testing::FakeRegistry> registry_ = std::make_unique<testing::FakeRegistry>();
  // The fake whose logoffs counts log-off requests. Tests set its connect_state, connection,
  // initial_program and started_program to steer the handler.
  FakeSessionFacts facts_;
  FakeChannel channel_;
  std::unique_ptr<platform::XDesktop> desktop_;
  // The dbus-daemon started in SetUp, alive for the whole test.
  std::unique_ptr<ChildProcess> resident_;
  std::vector<std::string> started_;
  std::function<bool(const std::string&)> start_requested_;
  // Read only when the handler is built, so it must be set before the first Handler() call.
  bool watch_desktop_ = false;
  // Declared last, so it is also destroyed first if TearDown has not already reset it.
  std::unique_ptr<SeamlessHandler> handler_;
};

// The program appears only after thirty seconds of waiting. It must still be found, kept while it
// runs, and its end must log off.
TEST_F(SeamlessHandlerTest, AnInitialProgramThatAppearsAfterThirtySecondsIsWatchedUntilItEnds) {
  EXPECT_EQ(Handler().app_name(), "APP.EXE") << "the quoted path, the switch left out";
  ASSERT_TRUE(RunFor(30s));
  EXPECT_FALSE(Handler().app_seen());
  // At least 118 ticks in 30 s of the injected clock: a wait tick comes about every 254 ms or
  // faster.
  EXPECT_GE(Handler().wait_ticks(), 118);
  auto app = Run("app");
  ASSERT_TRUE(RunFor(1s));
  EXPECT_TRUE(Handler().app_seen());
  EXPECT_GE(Handler().wait_ticks(), 119);
  // The bounds 119 to 124 show the sighting came within that one second, a few ticks after the
  // process appeared.
  EXPECT_LE(Handler().wait_ticks(), 124);
  // INIT is the very first message the handler sends.
  EXPECT_EQ(channel_.sent().front(), seamless::InitMessage());
  ASSERT_TRUE(RunFor(5s)) << "logged off while the program runs";
  EXPECT_EQ(facts_.logoffs, 0);

  app->Stop();
  // RunFor returns as soon as the handler ends, so the clock then tells how long after the stop
  // the session ended.
  const auto ended_at = clock_.Now();
  EXPECT_FALSE(RunFor(5s));
  EXPECT_LE(clock_.Now() - ended_at, 1500ms) << "about one second after the end";
  EXPECT_EQ(facts_.logoffs, 1);
  EXPECT_TRUE(Handler().ended());
}

// The named program never starts. After the full wait, ending the session's other program must not
// log off.
TEST_F(SeamlessHandlerTest, AProgramNeverSeenWithinTheWaitNeverLogsOff) {
  facts_.initial_program = (programs_ / "absent").string() + " document.txt";
  auto other = Run("other");
  ASSERT_TRUE(RunFor(150s));
  // After 150 s the counter equals kWaitTicks exactly: it stops at its limit rather than running
  // past it.
  EXPECT_EQ(Handler().wait_ticks(), SeamlessHandler::kWaitTicks);
  EXPECT_FALSE(Handler().app_seen());
  other->Stop();
  EXPECT_TRUE(RunFor(10s));
  EXPECT_EQ(facts_.logoffs, 0);
  // Reports go on all the same.
  platform::TestWindows windows(display_name());
  platform::TestWindowSpec spec;
  spec.net_name = "Late";
  // Create returns the new window's X id, or 0 when it failed.
  ASSERT_NE(windows.Create(spec, true), 0u);
  EXPECT_TRUE(RunFor(2s));
  std::vector<std::string> sent = channel_.sent();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const std::string& m) {
    // A SET report carries the title with "**" in front, as the other checks of SET reports
    // expect.
    return m.find("**Late") != std::string::npos;
  }));
}

// A nonzero connect state and back to 0 in the middle of the wait. The program appears 39 s in and
// must still be seen.
TEST_F(SeamlessHandlerTest, AReconnectionDoesNotEndTheWait) {
  ASSERT_TRUE(RunFor(5s));
  facts_.connect_state = 4;
  ASSERT_TRUE(RunFor(2s));
  facts_.connect_state = 0;
  ASSERT_TRUE(RunFor(2s));
  // One INIT at the start and a second one when the state returns to 0.
  EXPECT_EQ(Count(seamless::InitMessage()), 2u);
  ASSERT_TRUE(RunFor(30s));
  auto app = Run("app");
  ASSERT_TRUE(RunFor(1s));
  EXPECT_TRUE(Handler().app_seen()) << "the wait ended with the reconnection";
}

// Each case runs the application and one more program, then stops the application. keeps tells
// whether the session outlives it. A kept session must still log off once the helper stops too.
TEST_F(SeamlessHandlerTest, WhatKeepsASessionAliveOnceTheProgramEnds) {
  struct Case {
    const char* label;
    const char* helper;
    std::function<void(testing::FakeRegistry&)> settings;
    bool keeps;
  };
  const Case cases[] = {
      {"a second program of the application", "app-helper", {}, true},
      {"named in SeamlessIgnoreApps", "app-helper",
       [](testing::FakeRegistry& r) {
         // The value "1" puts the helper on the ignore list, so its staying does not keep the
         // session.
         platform::WriteRegString(r, Hive::kLocalMachine, kIgnoreAppsKey, "APP-HELPER.EXE", "1");
       },
       false},
      {"named in SeamlessIgnoreApps with another text", "app-helper",
       [](testing::FakeRegistry& r) {
         // The same key with "0" does not ignore it: only the text "1" counts.
         platform::WriteRegString(r, Hive::kLocalMachine, kIgnoreAppsKey, "APP-HELPER.EXE", "0");
       },
       true},
      {"a helper of the platform", "at-spi-bus-launcher", {}, false},
      {"the platform's programs as a setting", "app-helper",
       [](testing::FakeRegistry& r) {
         // The lower-case entry still covers APP-HELPER.EXE, and the resident dbus-daemon is named
         // in the list as well.
         platform::WriteRegString(r, Hive::kLocalMachine, platform::kLocalParamsKey,
                                  kPlatformAppsValue, "app-helper.exe;DBUS-DAEMON.EXE");
       },
       false},
      {"enhanced detection off", "app-helper",
       [](testing::FakeRegistry& r) {
         // With enhanced detection off only the program itself is watched, so the helper no longer
         // keeps the session.
         platform::WriteRegString(r, Hive::kLocalMachine, platform::kLocalParamsKey,
                                  kEnhancedDetectionValue, "0");
       },
       false},
  };
  for (const Case& c : cases) {
    // The fresh registry and the reset handler go together: the next Handler() call builds a
    // handler that reads this case's settings.
    registry_ = std::make_unique<testing::FakeRegistry>();
    if (c.settings) c.settings(*registry_);
    facts_.logoffs = 0;
    handler_.reset();
    auto app = Run("app");
    auto helper = Run(c.helper);
    ASSERT_TRUE(RunFor(3s)) << c.label;
    ASSERT_TRUE(Handler().app_seen()) << c.label;
    app->Stop();
    // RunFor is false once the handler has ended, which must match keeps.
    EXPECT_EQ(RunFor(3s), c.keeps) << c.label;
    EXPECT_EQ(facts_.logoffs, c.keeps ? 0 : 1) << c.label;
    if (!c.keeps) continue;
    helper->Stop();
    EXPECT_FALSE(RunFor(3s)) << c.label;
    EXPECT_EQ(facts_.logoffs, 1) << c.label;
  }
}

// A link and a script in front of a copy of sleep must both count as the program while it runs,
// and their end must log off.
TEST_F(SeamlessHandlerTest, AProgramPublishedAsALinkOrAScriptIsWaitedForAndWatchedAlike) {
  // Only the program itself is watched: a process of another name does not keep the session.
  platform::WriteRegString(*registry_, Hive::kLocalMachine, platform::kLocalParamsKey,
                           kEnhancedDetectionValue, "0");
  const fs::path real = programs_ / "real";
  fs::copy_file("/usr/bin/sleep", real);
  // The link's own name is "shown", while /proc names its target, "real".
  fs::create_symlink(real, programs_ / "shown");
  const fs::path script = programs_ / "show.sh";
  // The script runs the program as its child without exec, so the shell stays as its parent.
  std::ofstream(script) << "#!/bin/sh\n" << real.string() << " 600\n";
  // owner_all lets this user execute the script.
  fs::permissions(script, fs::perms::owner_all);
  struct Case {
    const char* label;
    std::string initial_program;
    std::vector<std::string> argv;
    fs::path runs;  // the executable of the process once started
  };
  const Case cases[] = {
      {"a link",
       (programs_ / "shown").string() + " 600",
       {(programs_ / "shown").string(), "600"},
       real},
      {"a script", script.string(), {script.string()}, fs::canonical("/bin/sh")},
  };
  for (const Case& c : cases) {
    handler_.reset();
    facts_.logoffs = 0;
    facts_.initial_program = c.initial_program;
    auto program = std::make_unique<ChildProcess>(
        c.argv,
        std::vector<std::string>{machine_.machine().RootEnvironmentEntry(), "KAVU_SESSION=7"});
    // The started process's pid also names its process group, which the script's child shares.
    const pid_t group = program->pid();
    // Reset before the program below, this stops the whole group, which includes the script's
    // sleep.
    auto group_stop = std::make_unique<testing::ProcessGroupStop>(group);
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(group) + "/exe", ec) == c.runs &&
             platform::perf::ProcessEnvironmentHas(group, "KAVU_SESSION=7");
    })) << c.label;
    // Both the link, whose process runs "real", and the script, whose process runs the shell, are
    // found within two seconds.
    ASSERT_TRUE(RunFor(2s)) << c.label;
    EXPECT_TRUE(Handler().app_seen()) << c.label;
    EXPECT_TRUE(RunFor(3s)) << c.label << ": logged off while the program runs";
    EXPECT_EQ(facts_.logoffs, 0) << c.label;
    // The script's program ends with it.
    group_stop.reset();
    program.reset();
    EXPECT_FALSE(RunFor(5s)) << c.label;
    EXPECT_EQ(facts_.logoffs, 1) << c.label;
  }
}

// The command is a wrapper of another name that execs lurra-test-app, which becomes sleep on
// SIGUSR1. Only a record of the started process ties it to the command. A record of the same pid
// but another start time must not.
TEST_F(SeamlessHandlerTest, TheProcessTheProgramStartedAsIsTheProgramWhateverItBecomes) {
  // The command is a wrapper of another name that becomes the program, which becomes "sleep"
  // once its window closes: neither is the command's name.
  const fs::path wrapper = programs_ / "launch";
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << testing::ProgramPath("lurra-test-app").string()
                         << " Main\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  facts_.initial_program = wrapper.string();
  struct Case {
    const char* label;
    uint64_t start_shift;  // added to the start time recorded: another process of the pid
    bool sleep_ignored;
    bool kept_as_sleep;
  };
  const Case cases[] = {
      {"recorded, still the program as what it becomes", 0, false, true},
      {"recorded, but what it becomes is ignored", 0, true, false},
      {"a record of another process of its pid", 1, false, false},
  };
  for (const Case& c : cases) {
    handler_.reset();
    facts_.logoffs = 0;
    facts_.started_program.reset();
    // Only the program itself is watched.
    registry_ = std::make_unique<testing::FakeRegistry>();
    platform::WriteRegString(*registry_, Hive::kLocalMachine, platform::kLocalParamsKey,
                             kEnhancedDetectionValue, "0");
    if (c.sleep_ignored)
      platform::WriteRegString(*registry_, Hive::kLocalMachine, kIgnoreAppsKey, "SLEEP.EXE", "1");
    auto program = std::make_unique<ChildProcess>(
        std::vector<std::string>{wrapper.string()},
        std::vector<std::string>{machine_.machine().RootEnvironmentEntry(), "KAVU_SESSION=7",
                                 "DISPLAY=" + display_name()});
    // Compared with the resolved /proc exe, so the program's path is made canonical too.
    const fs::path app = fs::canonical(testing::ProgramPath("lurra-test-app"));
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(program->pid()) + "/exe", ec) == app &&
             platform::perf::ProcessEnvironmentHas(program->pid(), "KAVU_SESSION=7");
    })) << c.label;
    ASSERT_TRUE(RunFor(2s)) << c.label;
    // Before any record, neither the wrapper's name nor the program's matches what runs, so
    // nothing may be seen.
    EXPECT_FALSE(Handler().app_seen()) << c.label << ": seen before it was recorded";

    // Its starter records it while the handler waits.
    std::optional<platform::StartedProcess> started = platform::StartedProcessOf(program->pid());
    ASSERT_TRUE(started) << c.label;
    // A shift of 1 gives the same pid with a different start time, which reads as another process
    // that reused the pid.
    started->start_time += c.start_shift;
    facts_.started_program = started;
    ASSERT_TRUE(RunFor(2s)) << c.label;
    if (c.start_shift != 0) {
      EXPECT_FALSE(Handler().app_seen()) << c.label;
      continue;
    }
    ASSERT_TRUE(Handler().app_seen()) << c.label;
    EXPECT_TRUE(RunFor(3s)) << c.label << ": logged off while the program runs";

    // The program closes its window and becomes sleep. The wait below lets /proc show SLEEP.EXE
    // before the handler checks.
    kill(program->pid(), SIGUSR1);
    ASSERT_TRUE(testing::WaitUntil([&] {
      return platform::ProcessProgramName(program->pid()) == "SLEEP.EXE";
    })) << c.label;
    // Kept while sleep is not ignored: the recorded process is still the program under its new
    // name. Ignored, it logs off at once.
    EXPECT_EQ(RunFor(3s), c.kept_as_sleep) << c.label;
    EXPECT_EQ(facts_.logoffs, c.kept_as_sleep ? 0 : 1) << c.label;
    if (!c.kept_as_sleep) continue;
    program->Stop();
    EXPECT_FALSE(RunFor(3s)) << c.label;
    EXPECT_EQ(facts_.logoffs, 1) << c.label;
  }
}

// A start request from the client adds the started program to the watched names. It keeps the
// session after the application ends, until it ends too.
TEST_F(SeamlessHandlerTest, AProgramStartedForTheClientKeepsTheSessionWhileItRuns) {
  std::unique_ptr<ChildProcess> started;
  start_requested_ = [&](const std::string&) {
    started = Run("started");
    return true;
  };
  // Only what the client starts and the program itself are watched here.
  platform::WriteRegString(*registry_, Hive::kLocalMachine, platform::kLocalParamsKey,
                           kEnhancedDetectionValue, "0");
  auto app = Run("app");
  ASSERT_TRUE(RunFor(1s));
  // reader(0) is the listener the fake channel made for the first connection.
  std::shared_ptr<ScriptedReader> reader = channel_.reader(0);
  ASSERT_NE(reader, nullptr);
  const std::string line = (programs_ / "started").string() + " 600";
  std::vector<uint8_t> units = seamless::EncodeCommand(seamless::StartCommandText(line, "/tmp"));
  reader->Add(ChannelReader::Result::kMessage, std::string(units.begin(), units.end()));
  // The reader hands the message to the queue on its own time, so the test waits for it there
  // before the next tick carries it out.
  ASSERT_TRUE(testing::WaitUntil([&] { return Handler().command_queue().size() == 1; }));
  ASSERT_TRUE(RunFor(1s));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0], "alice " + line + " in /tmp");
  // The started copy is watched under its upper-cased name with ".EXE", after the initial program.
  EXPECT_EQ(Handler().watched_apps(), (std::vector<std::string>{"APP.EXE", "STARTED.EXE"}));

  app->Stop();
  EXPECT_TRUE(RunFor(3s));
  EXPECT_EQ(facts_.logoffs, 0);
  started->Stop();
  EXPECT_FALSE(RunFor(3s));
  EXPECT_EQ(facts_.logoffs, 1);
}

// Two minimise commands are queued. Each Timer2Timer carries out just the oldest one.
TEST_F(SeamlessHandlerTest, OneCommandIsCarriedOutPerTick) {
  platform::TestWindows windows(display_name());
  std::vector<uint32_t> made;
  for (int i = 0; i < 2; ++i) {
    platform::TestWindowSpec spec;
    spec.net_name = "C" + std::to_string(i);
    spec.x = 40 + 250 * i;
    made.push_back(windows.Create(spec, true));
    ASSERT_NE(made.back(), 0u);
  }
  ASSERT_TRUE(RunFor(1s));
  CommandQueue& queue = Handler().command_queue();
  for (uint32_t w : made) {
    // A command is pushed with the queue's current generation.
    ASSERT_TRUE(queue.Push(queue.generation(),
                           seamless::WindowCommandText(seamless::CommandKind::kMinimise, w)));
  }
  Handler().Timer2Timer();
  EXPECT_TRUE(desktop_->Facts(made[0])->minimised);
  EXPECT_FALSE(desktop_->Facts(made[1])->minimised);
  Handler().Timer2Timer();
  EXPECT_TRUE(desktop_->Facts(made[1])->minimised);
  // Minimising a minimised window leaves it so.
  ASSERT_TRUE(queue.Push(queue.generation(),
                         seamless::WindowCommandText(seamless::CommandKind::kMinimise, made[1])));
  Handler().Timer2Timer();
  EXPECT_TRUE(desktop_->Facts(made[1])->minimised);
}

// A window changes while the channel is closed, so its report cannot go through. Once the channel
// is back, the next round starts over: INIT, the update start, then the window's SET.
TEST_F(SeamlessHandlerTest, AReportTheClientMissedReportsEverythingAnewWhenItIsBack) {
  platform::TestWindows windows(display_name());
  platform::TestWindowSpec spec;
  spec.net_name = "Kept";
  const uint32_t w = windows.Create(spec, true);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(RunFor(2s));
  // The client goes and comes back between two state queries, and a report is lost meanwhile.
  channel_.open = false;
  ASSERT_TRUE(desktop_->Minimise(w));
  Handler().Timer2Timer();
  channel_.open = true;
  // Cleared so the messages checked below are only those of the round after the return.
  channel_.clear();
  Handler().Timer2Timer();
  std::vector<std::string> sent = channel_.sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], seamless::InitMessage());
  EXPECT_EQ(sent[1], seamless::UpdateStartMessage());
  // A minimised window is reported with kMinimisedRect rather than its position on screen.
  EXPECT_EQ(sent[2], seamless::SetMessage(w, "**Kept", seamless::kMinimisedRect));
}

// Each STA argument is cut at its first bar: the command line before it, the folder after it,
// further bars included. Without a bar nothing is started.
TEST_F(SeamlessHandlerTest, StartRequestsSplitAtTheFirstBarAndWatchTheProgramOfTheCommand) {
  struct Case {
    std::string argument;
    std::string started;  // empty: nothing is started
    std::string watched;
  };
  const Case cases[] = {
      {"C:\\A\\app.exe C:\\d\\x.txt|", "alice C:\\A\\app.exe C:\\d\\x.txt in ", "APP.EXE"},
      {"notepad.exe|", "alice notepad.exe in ", "NOTEPAD.EXE"},
      {"\"C:\\Program Files\\x y\\tool.exe\" /a|C:\\work|more",
       "alice \"C:\\Program Files\\x y\\tool.exe\" /a in C:\\work|more", "TOOL.EXE"},
      {"/usr/bin/xclock -digital|/tmp", "alice /usr/bin/xclock -digital in /tmp", "XCLOCK.EXE"},
      {"C:\\only\\a\\folder", "", ""},
  };
  // For example, "...tool.exe\" /a|C:\\work|more" starts the quoted command in C:\\work|more and
  // watches TOOL.EXE.
  ASSERT_TRUE(RunFor(1s));
  for (const Case& c : cases) {
    started_.clear();
    CommandQueue& queue = Handler().command_queue();
    // The command text is "STA", the argument, then an escape character, pushed straight into the
    // queue as a channel message would arrive.
    ASSERT_TRUE(queue.Push(queue.generation(), "STA" + c.argument + "\x1B"));
    Handler().Timer2Timer();
    if (c.started.empty()) {
      EXPECT_TRUE(started_.empty()) << c.argument;
      continue;
    }
    ASSERT_EQ(started_.size(), 1u) << c.argument;
    EXPECT_EQ(started_[0], c.started);
    const std::vector<std::string>& watched = Handler().watched_apps();
    EXPECT_NE(std::find(watched.begin(), watched.end(), c.watched), watched.end()) << c.argument;
  }
  // Four names: APP.EXE, already watched as the initial program and not added twice, then
  // NOTEPAD.EXE, TOOL.EXE and XCLOCK.EXE.
  EXPECT_EQ(Handler().watched_apps().size(), 4u);
}

// No INIT went through while the channel was closed. A later connection with the channel open must
// get INIT, one SET of the window, and a single listener.
TEST_F(SeamlessHandlerTest, AReconnectionOfAClientOnTheChannelReportsAfterAFirstInitFailed) {
  platform::TestWindows windows(display_name());
  platform::TestWindowSpec spec;
  spec.net_name = "Shown";
  const uint32_t w = windows.Create(spec, true);
  ASSERT_NE(w, 0u);
  auto app = Run("app");
  // The first client did not join the channel: no INIT went through and nothing is reported.
  channel_.open = false;
  ASSERT_TRUE(RunFor(2s));
  EXPECT_TRUE(channel_.sent().empty());
  facts_.connect_state = 4;
  // A nonzero connect state with the channel still closed sends nothing either.
  Handler().Timer2Timer();
  // A client on the channel reconnects: INIT, then the window.
  facts_.connect_state = 0;
  channel_.open = true;
  Handler().Timer2Timer();
  std::vector<std::string> sent = channel_.sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], seamless::InitMessage());
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& m) {
                            return m.rfind("SET", 0) == 0 && m.find("Shown") != std::string::npos;
                          }),
            1);
  // The fake counts one listener, made for the connection that is on the channel.
  EXPECT_EQ(channel_.readers(), 1u) << "a listener for the client on the channel";
}

// Two minimise commands are queued. The tick with a nonzero connect state carries out only the
// first. The next tick, back at 0, finds the queue empty and reports both windows after a new
// INIT.
TEST_F(SeamlessHandlerTest, AReconnectionReportsEveryWindowAgainAndDropsQueuedCommands) {
  platform::TestWindows windows(display_name());
  std::vector<uint32_t> made;
  for (int i = 0; i < 2; ++i) {
    platform::TestWindowSpec spec;
    spec.net_name = "W" + std::to_string(i);
    spec.x = 40 + 250 * i;
    made.push_back(windows.Create(spec, true));
    ASSERT_NE(made.back(), 0u);
  }
  auto app = Run("app");
  ASSERT_TRUE(RunFor(2s));
  // Disconnected: the round of that tick carries out one command; the reconnection drops the
  // rest, forgets the windows and reports them anew after a new INIT.
  CommandQueue& queue = Handler().command_queue();
  // Both commands carry the generation taken before the reconnection.
  const uint64_t g = queue.generation();
  ASSERT_TRUE(
      queue.Push(g, seamless::WindowCommandText(seamless::CommandKind::kMinimise, made[0])));
  ASSERT_TRUE(
      queue.Push(g, seamless::WindowCommandText(seamless::CommandKind::kMinimise, made[1])));
  facts_.connect_state = 4;
  channel_.open = false;
  Handler().Timer2Timer();
  EXPECT_TRUE(desktop_->Facts(made[0])->minimised);
  facts_.connect_state = 0;
  channel_.open = true;
  channel_.clear();
  Handler().Timer2Timer();
  EXPECT_EQ(queue.size(), 0u);
  // The second window stays as it was, so a command queued before the reconnection is dropped, not
  // carried out.
  EXPECT_FALSE(desktop_->Facts(made[1])->minimised) << "a command of before was carried out";
  std::vector<std::string> sent = channel_.sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], seamless::InitMessage());
  EXPECT_EQ(sent[1], seamless::UpdateStartMessage());
  size_t sets = 0;
  for (const std::string& m : sent) sets += m.rfind("SET", 0) == 0;
  EXPECT_EQ(sets, 2u);
  // The listener of the first connection plus one for the new one.
  EXPECT_EQ(channel_.readers(), 2u) << "a listener for the new connection";
}

// Another client takes the session over: the state stays Active all along, only the session's
// connection number changes, and the new client gets everything anew, once.
TEST_F(SeamlessHandlerTest, ATakeoverWhileActiveReportsEveryWindowAgainOnce) {
  platform::TestWindows windows(display_name());
  platform::TestWindowSpec spec;
  spec.net_name = "Shown";
  const uint32_t w = windows.Create(spec, true);
  ASSERT_NE(w, 0u);
  auto app = Run("app");
  ASSERT_TRUE(RunFor(2s));
  channel_.clear();
  Handler().Timer2Timer();
  // Same connection number, same client: a round sends no INIT.
  EXPECT_EQ(Count(seamless::InitMessage()), 0u) << "the same client, nothing new";

  // Only the connection number changes; connect_state stays at its active value.
  facts_.connection = 2;
  Handler().Timer2Timer();
  std::vector<std::string> sent = channel_.sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], seamless::InitMessage());
  EXPECT_EQ(sent[1], seamless::UpdateStartMessage());
  size_t sets = 0;
  for (const std::string& m : sent) sets += m.rfind("SET", 0) == 0;
  // Exactly one SET: the single window is reported once to the new client.
  EXPECT_EQ(sets, 1u);
  EXPECT_EQ(channel_.readers(), 2u) << "a listener for the new connection";

  channel_.clear();
  ASSERT_TRUE(RunFor(2s));
  EXPECT_EQ(Count(seamless::InitMessage()), 0u) << "one INIT per new client";
}

// The handler that watches its desktop reports each change as it comes. The injected clock
// moves only when slept on, so that no timer falls due while the test runs: every report comes
// of the desktop's telling.
TEST_F(SeamlessHandlerTest, ChangesOfTheDesktopAreReportedWithoutTheTimer) {
  // Set before the first Handler() call, since the handler reads it only when built.
  watch_desktop_ = true;
  platform::TestWindows windows(display_name());
  platform::TestWindowSpec spec;
  spec.net_name = "Watched";
  spec.x = 60;
  spec.y = 60;
  const uint32_t w = windows.Create(spec, true);
  ASSERT_NE(w, 0u);
  // The timers are called directly, so these first rounds report the window without the clock
  // moving.
  Handler().Timer1Timer();
  Handler().Timer2Timer();
  Handler().Timer2Timer();
  std::vector<std::string> sent = channel_.sent();
  ASSERT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& m) {
    return m.rfind("UPD" + std::to_string(w), 0) == 0;
  })) << "the bare title's UPD";
  const auto frozen = clock_.Now();
  xcb_connection_t* c = windows.connection();
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> net_name(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 12, "_NET_WM_NAME"), nullptr), &free);
  ASSERT_NE(net_name, nullptr);
  // Builds a check over every message sent so far: a parsed report of this kind for window w. An
  // empty title or a negative left means that field is not compared. A left edge must lie within
  // 10 pixels.
  auto reported = [&](seamless::ReportKind kind, const std::string& title, int left) {
    return [=, this] {
      for (const std::string& m : channel_.sent()) {
        std::optional<seamless::Report> r = seamless::ParseReport(m);
        if (!r || r->kind != kind || r->window != std::to_string(w)) continue;
        if (!title.empty() && r->title != title) continue;
        if (left >= 0 && std::abs(r->rect.left - left) > 10) continue;
        return true;
      }
      return false;
    };
  };
  struct Case {
    const char* what;
    std::function<void()> act;
    std::function<bool()> reported;
  };
  const Case cases[] = {
      {"moved",
       [&] {
         const uint32_t xy[] = {400, 300};
         xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
       },
       reported(seamless::ReportKind::kUpd, "", 400)},
      {"retitled",
       [&] {
         const std::string title = "Renamed";
         // The title is written as an 8-bit STRING, replacing the old one.
         xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_name->atom, XCB_ATOM_STRING, 8,
                             static_cast<uint32_t>(title.size()), title.data());
       },
       reported(seamless::ReportKind::kUpd, "Renamed", -1)},
      {"hidden", [&] { xcb_unmap_window(c, w); }, reported(seamless::ReportKind::kRem, "", -1)},
      {"shown again", [&] { xcb_map_window(c, w); },
       reported(seamless::ReportKind::kSet, "**Renamed", -1)},
  };
  for (const Case& k : cases) {
    channel_.clear();
    k.act();
    xcb_flush(c);
    const bool seen = testing::WaitUntil(
        [&] {
          // Step runs the handler on X's events alone. The clock check below shows no timer fell
          // due meanwhile.
          Handler().Step();
          return k.reported();
        },
        10s);
    EXPECT_TRUE(seen) << k.what;
    EXPECT_EQ(clock_.Now(), frozen) << k.what << ": a timer ran";
  }
  // At least one round of changes for each of the four cases.
  EXPECT_GE(Handler().change_rounds(), 4);
}

// A timer round of a watched desktop that X told nothing of since the last scan reads no
// window and reports nothing; a change is still reported by the next one.
TEST_F(SeamlessHandlerTest, AnIdleTimerRoundReadsNoWindowOfAWatchedDesktop) {
  watch_desktop_ = true;
  platform::TestWindows windows(display_name());
  platform::TestWindowSpec spec;
  spec.net_name = "Idle";
  spec.x = 60;
  spec.y = 60;
  const uint32_t w = windows.Create(spec, true);
  ASSERT_NE(w, 0u);
  Handler().Timer1Timer();
  // The requests of one round, less the one that counts them.
  auto round_requests = [&] {
    // Counts the desktop's X requests over a single Timer2Timer round.
    const uint32_t before = desktop_->RequestsSent();
    Handler().Timer2Timer();
    return desktop_->RequestsSent() - before - 1;
  };
  // The window's own changes of its start are told a little later: rounds go on until one
  // reads nothing.
  ASSERT_TRUE(testing::WaitUntil([&] { return round_requests() == 0; }, 10s))
      << "every timer round reads the desktop";
  channel_.clear();
  // Eight idle rounds in a row read nothing and send nothing.
  for (int round = 0; round < 8; ++round) EXPECT_EQ(round_requests(), 0u) << round;
  EXPECT_TRUE(channel_.sent().empty());

  xcb_connection_t* c = windows.connection();
  const uint32_t xy[] = {400, 300};
  // A move of the window is an X event, so the next round reads and reports it again.
  xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
  xcb_flush(c);
  const bool moved = testing::WaitUntil(
      [&] {
        Handler().Timer2Timer();
        for (const std::string& m : channel_.sent()) {
          std::optional<seamless::Report> r = seamless::ParseReport(m);
          // The UPD must place the window's left edge within 10 pixels of 400.
          if (r && r->kind == seamless::ReportKind::kUpd && r->window == std::to_string(w) &&
              std::abs(r->rect.left - 400) <= 10)
            return true;
        }
        return false;
      },
      10s);
  EXPECT_TRUE(moved) << "the move was not reported";
}

// While a watched program runs, the check knows it from the program's own process and reads
// no process list; once it ends the session's processes are read and the session goes.
TEST_F(SeamlessHandlerTest, TheCheckReadsTheSessionsProcessesOnlyOnceTheWatchedOnesEnd) {
  auto app = Run("app");
  ASSERT_TRUE(RunFor(2s));
  ASSERT_TRUE(Handler().app_seen());
  const int readings = Handler().process_readings();
  ASSERT_TRUE(RunFor(10s));
  // Unchanged over ten seconds of checks: the program's own process was enough while it ran.
  EXPECT_EQ(Handler().process_readings(), readings) << "ten checks while the program ran";
  app->Stop();
  EXPECT_FALSE(RunFor(3s));
  EXPECT_EQ(facts_.logoffs, 1);
  // The end of the program is what brings the first reading of the session's processes.
  EXPECT_GT(Handler().process_readings(), readings);
}

}  // namespace
}  // namespace kavu::session
