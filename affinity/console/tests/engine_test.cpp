// The console against the real affinity service of an emulated machine: the engine's state,
// its start and restart, and a rule made in the console reaching a real process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

#include "affinity/console/affinity_console.h"
#include "affinity/console/affinity_dialog_presenter.h"
#include "affinity/console/console_machine.h"
#include "affinity/console/engine_check.h"
#include "affinity/console/engine_restart.h"
#include "platform/services/service_manager.h"
#include "shared/affinity_support.h"
#include "tests/support/affinity_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::morsk {
namespace {

using kavu::testing::ChildProcess;
using kavu::testing::DescribeThreads;
using kavu::testing::MaskOf;
using kavu::testing::ProgramPath;
using kavu::testing::RunProgram;
using kavu::testing::ThreadsHave;
using kavu::testing::ThreadsOf;
using kavu::testing::WaitUntil;
using platform::Hive;
namespace fs = std::filesystem;

// Each test gets its own emulated machine, a console view of it, a fake event log and a console
// built on them. C++ constructs members in the order they are declared, not the order of the
// initializer list. So machine_ must come before here_, which reads machine_.machine(), and here_
// and events_ must come before console_, which takes both.
class EngineTest : public ::testing::Test {
 protected:
  // The console is given the machine's registry and services, the event log and the path of the
  // morsk program, so it works on this machine alone.
  EngineTest()
      : here_(machine_.machine()),
        console_(here_.registry(), here_.services(), events_, ProgramPath("morsk"), nullptr) {}

  // Stops the service only if the service manager knows it. When the check finds nothing, there is
  // nothing left running for this test.
  void TearDown() override {
    platform::ServiceStatus status;
    if (platform::ServiceManager(machine_.machine()).Query("ostrumsvc", &status) !=
        platform::ScResult::kOk) {
      return;
    }
    // The stop runs as a separate program with the machine's root entry in its environment, so it
    // acts on this temporary machine. It may take up to 40 seconds.
    RunProgram({ProgramPath("kavu-sc").string(), "stop", "ostrumsvc", "--wait"}, Env(),
               std::chrono::seconds(40));
    // The state is read again after the stop. Any pid it still reports is killed outright, so no
    // service process of this test survives the temporary machine.
    platform::ServiceManager(machine_.machine()).Query("ostrumsvc", &status);
    if (status.pid > 0) kill(status.pid, SIGKILL);  // never outlive the test
  }

  // The only environment given to programs started by the tests: the entry that points them at
  // this temporary machine.
  std::vector<std::string> Env() const { return {machine_.machine().RootEnvironmentEntry()}; }

  // Installs the service with a fast tick (its parameters live under its record).
  void Install() {
    auto install = RunProgram({ProgramPath("nostrel").string(), "/INSTALL"}, Env());
    ASSERT_EQ(install.exit_code, 0) << install.output;
    const std::string key = std::string(platform::kServicesKey) + "\\ostrumsvc\\Parameters";
    // The tick value is written after the install succeeds, into the record the install made for
    // ostrumsvc.
    platform::WriteRegDword(here_.registry(), Hive::kLocalMachine, key, "TickInterval", 100);
  }

  // Returns the pid only while the service reports the running state, otherwise 0. Tests compare
  // it with 0 to mean "running" and compare two pids to see that a restart made a new process.
  int ServicePid() {
    platform::ServiceStatus status;
    platform::ServiceManager(machine_.machine()).Query("ostrumsvc", &status);
    return status.state == platform::kServiceRunning ? status.pid : 0;
  }

  // The dialog as the administrator fills it: the given processors ticked.
  void ApplyRule(const std::string& app, uint32_t mask, int mode, int priority) {
    // The presenter is sized to the machine's processor count and loaded before anything is
    // changed. One box is set per bit for all kBoxes boxes, so mask 0b100 ticks box 2 only. An
    // ASSERT inside this void helper only leaves the helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    AffinityDialogPresenter dialog(here_.registry(), GetProcessorCount(here_.registry()));
    dialog.SetApplication(app);
    dialog.LoadAffinityDialog();
    dialog.SetAffinityEnabled(true);
    for (int n = 0; n < AffinityDialogPresenter::kBoxes; ++n) {
      dialog.SetBox(n, (mask >> n) & 1);
    }
    dialog.SetMode(mode);
    dialog.SetPriority(priority);
    ASSERT_EQ(dialog.Apply(), AffinityDialogPresenter::Outcome::kWritten);
  }

  std::optional<uint32_t> Dword(const std::string& app, const char* name) {
    // Gives nullopt when the application's rule key or the named value is absent.
    return platform::ReadRegDword(here_.registry(), Hive::kLocalMachine, AppKey(app), name);
  }

  kavu::testing::TempMachine machine_;
  ConsoleMachine here_;
  kavu::testing::FakeEventLog events_;
  AffinityConsole console_;
};

// A console offers a start only on its first check that finds the service stopped. Its later
// checks only report the state.
TEST_F(EngineTest, StatusTextsFollowTheServiceAndOnlyTheFirstStoppedCheckOffersAStart) {
  AffinityConsole::EngineState state = console_.CheckEngine();
  EXPECT_EQ(state.text, "Ostrum Engine is not installed");
  EXPECT_FALSE(state.offer_start);

  ASSERT_NO_FATAL_FAILURE(Install());
  // A new console is made so that its first check happens while the service is installed and
  // stopped. The fixture's console has already used its first check.
  AffinityConsole fresh(here_.registry(), here_.services(), events_, ProgramPath("morsk"), nullptr);
  state = fresh.CheckEngine();
  EXPECT_EQ(state.text, "Ostrum Engine is stopped");
  EXPECT_TRUE(state.offer_start);
  state = fresh.CheckEngine();
  EXPECT_EQ(state.text, "Ostrum Engine is stopped");
  EXPECT_FALSE(state.offer_start);

  EngineCheck check(here_.services());
  EXPECT_EQ(check.label1(), "The Ostrum Engine is currently offline ! ");
  std::vector<std::string> shown;
  // The callback runs while the start is under way and records the second label each time. The
  // test expects exactly one call, showing the waiting text.
  EXPECT_TRUE(check.Start([&] { shown.push_back(check.label2()); }));
  EXPECT_EQ(shown, std::vector<std::string>{"Starting, please wait..."});
  EXPECT_EQ(check.label2(), "Started");
  EXPECT_EQ(check.label1(), "The Ostrum Engine has been sucessfully");
  EXPECT_FALSE(check.start_enabled());
  EXPECT_EQ(check.close_caption(), "&Ok");
  EXPECT_NE(ServicePid(), 0);
  EXPECT_EQ(fresh.CheckEngine().text, "Ostrum Engine is running");

  // Started meanwhile by someone else: the start is refused.
  EngineCheck late(here_.services());
  // A start requested while the service already runs is refused, and the start button stays
  // enabled.
  EXPECT_FALSE(late.Start(nullptr));
  EXPECT_TRUE(late.start_enabled());
}

TEST_F(EngineTest, ARuleMadeInTheConsoleReachesAProcessAndARestartAppliesItsChange) {
  const uint32_t own = MaskOf(0);
  std::vector<uint32_t> cpus;
  // Keeps each single-processor bit that is below both 32 and the processor count and is set in
  // MaskOf(0). For example, 4 processors and mask 0b1011 give {0b1, 0b10, 0b1000}.
  for (int i = 0; i < 32 && i < GetProcessorCount(here_.registry()); ++i) {
    if (own & (uint32_t{1} << i)) cpus.push_back(uint32_t{1} << i);
  }
  if (cpus.empty()) GTEST_SKIP() << "no usable processor below 32";
  const bool root = geteuid() == 0;  // only the administrator may raise a priority

  ASSERT_NO_FATAL_FAILURE(Install());
  const fs::path holder = ProgramPath("threadholder");
  console_.AddApplication(holder.string());
  ASSERT_EQ(console_.selected(), "THREADHOLDER.EXE");
  EXPECT_EQ(console_.SelectedPath(), holder.string());
  // The dialog writes the mask, the static flag, the priority and an "Ignore This App" value, all
  // checked below.
  ASSERT_NO_FATAL_FAILURE(ApplyRule(console_.selected(), cpus.back(), 1, 1));  // Below Normal
  EXPECT_EQ(Dword("THREADHOLDER.EXE", "AMask"), cpus.back());
  EXPECT_EQ(Dword("THREADHOLDER.EXE", "AMaskStatic"), 1u);
  EXPECT_EQ(Dword("THREADHOLDER.EXE", "Priority"), 1u);
  EXPECT_EQ(Dword("THREADHOLDER.EXE", "Ignore This App"), 1u);

  EngineCheck check(here_.services());
  ASSERT_TRUE(check.Start(nullptr));
  ChildProcess child({holder.string(), "3"}, Env());
  // Priority 1 is expected to show as nice 10 on every thread of the child. The wait keeps polling
  // until the running service has applied the rule.
  EXPECT_TRUE(WaitUntil([&] { return ThreadsHave(child.pid(), cpus.back(), 10); }))
      << DescribeThreads(child.pid());

  // A changed rule reaches the running process once the restarted service reads it.
  const int priority = root ? 3 : 0;  // Above Normal (nice -5) or Idle (19)
  const int nice = root ? -5 : 19;
  // The new rule uses the first usable processor instead of the last. With a single usable
  // processor, the mask stays the same and only the priority change can be seen.
  ASSERT_NO_FATAL_FAILURE(ApplyRule("THREADHOLDER.EXE", cpus.front(), 1, priority));
  // The pid from before the restart lets the test show later that a new service process replaced
  // it.
  const int before = ServicePid();
  EngineRestart restart(here_.services());
  std::vector<std::string> progress;
  // The callback collects each progress text. A successful restart must have shown both the stop
  // text and the start text, and it ends with the progress cleared and the restart button
  // disabled.
  restart.Restart([&] { progress.push_back(restart.progress()); });
  EXPECT_TRUE(restart.done(EngineRestart::kChecked) && restart.done(EngineRestart::kStopped) &&
              restart.done(EngineRestart::kStarted));
  EXPECT_EQ(restart.close_caption(), "&OK");
  EXPECT_EQ(restart.progress(), "");
  EXPECT_FALSE(restart.restart_enabled());
  EXPECT_NE(progress.end(), std::find(progress.begin(), progress.end(),
                                      "Trying to stop the Ostrum Engine... Please wait..."));
  EXPECT_NE(progress.end(), std::find(progress.begin(), progress.end(),
                                      "Trying to start the Ostrum Engine... Please wait..."));
  EXPECT_NE(ServicePid(), 0);
  EXPECT_NE(ServicePid(), before);
  EXPECT_TRUE(WaitUntil([&] { return ThreadsHave(child.pid(), cpus.front(), nice); }))
      << DescribeThreads(child.pid());

  console_.Select("THREADHOLDER.EXE");
  // Deleting the selected rule removes its registry key and empties the console's list.
  console_.DeleteSelected();
  EXPECT_EQ(here_.registry().OpenKey(Hive::kLocalMachine, AppKey("THREADHOLDER.EXE")),
            platform::kErrorFileNotFound);
  EXPECT_TRUE(console_.apps().empty());
}

// When the service is missing, the check and the stop still count as done, and only the start
// fails.
TEST_F(EngineTest, RestartOfAStoppedServiceOnlyStartsItAndAFailedStartOffersARetry) {
  // Not installed: the check and the stop count as done, the start fails.
  EngineRestart restart(here_.services());
  restart.Restart(nullptr);
  EXPECT_TRUE(restart.done(EngineRestart::kChecked));
  EXPECT_TRUE(restart.done(EngineRestart::kStopped));
  EXPECT_FALSE(restart.done(EngineRestart::kStarted));
  EXPECT_EQ(restart.progress(), "FAILED TO RESTART THE OSTRUM ENGINE");
  EXPECT_EQ(restart.restart_caption(), "&Retry");
  EXPECT_TRUE(restart.restart_enabled());
  EXPECT_EQ(restart.close_caption(), "&Cancel");

  // The retry goes straight to the start, which now succeeds.
  ASSERT_NO_FATAL_FAILURE(Install());
  std::vector<std::string> progress;
  // The same EngineRestart object is used again. Because the check and the stop are already done,
  // the retry shows no stop text and goes straight to the start.
  restart.Restart([&] { progress.push_back(restart.progress()); });
  EXPECT_EQ(std::count(progress.begin(), progress.end(),
                       "Trying to stop the Ostrum Engine... Please wait..."),
            0);
  EXPECT_GE(std::count(progress.begin(), progress.end(),
                       "Trying to start the Ostrum Engine... Please wait..."),
            1);
  EXPECT_TRUE(restart.done(EngineRestart::kStarted));
  EXPECT_EQ(restart.close_caption(), "&OK");
  EXPECT_NE(ServicePid(), 0);
}

}  // namespace
}  // namespace kavu::morsk
