// Runs Nostrel as a service of an emulated machine and checks what it does to real processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "affinity/service/tests/rule_fixture.h"
#include "affinity/service/tostrumsvc.h"
#include "platform/eventlog/event_log.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/service_manager.h"
#include "tests/support/affinity_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::nostrel {
namespace {

using kavu::testing::ChildProcess;
using kavu::testing::ProgramPath;
using kavu::testing::RunProgram;
using kavu::testing::WaitUntil;
using platform::Hive;
namespace fs = std::filesystem;

using kavu::testing::DescribeThreads;
using kavu::testing::MaskOf;
using kavu::testing::ThreadsHave;
using kavu::testing::ThreadsOf;

// The processors below 32 that this test may use, lowest first.
std::vector<uint32_t> UsableProcessors() {
  std::vector<uint32_t> cpus;
  uint32_t own = MaskOf(0);
  for (int i = 0; i < 32; ++i) {
    if (own & (uint32_t{1} << i)) cpus.push_back(uint32_t{1} << i);
  }
  return cpus;
}

// A priority above Normal needs the administrator of the host; without it the tests use
// classes below Normal, which any user may give its own processes.
bool MayRaisePriority() { return geteuid() == 0; }

class NostrelServiceTest : public ::testing::Test {
 protected:
  static constexpr int kThreads = 4;

  void SetUp() override {
    reg_ = std::make_unique<platform::SqliteRegistry>(machine_.machine());
    cpus_ = UsableProcessors();
    if (cpus_.empty()) GTEST_SKIP() << "no usable processor below 32";
  }

  void TearDown() override {
    if (!started_) return;
    RunProgram({ProgramPath("kavu-sc").string(), "stop", "OSTRUMSVC", "--wait"}, Env(),
               std::chrono::seconds(40));
    platform::ServiceStatus status;
    platform::ServiceManager(machine_.machine()).Query(kServiceName, &status);
    if (status.pid > 0) kill(status.pid, SIGKILL);  // never outlive the test
  }

  std::vector<std::string> Env() const { return {machine_.machine().RootEnvironmentEntry()}; }

  void SetParameters(uint32_t tick_ms, uint32_t reload_ticks) {
    const std::string key = std::string(platform::kServicesKey) + "\\ostrumsvc\\Parameters";
    platform::WriteRegDword(*reg_, Hive::kLocalMachine, key, "TickInterval", tick_ms);
    platform::WriteRegDword(*reg_, Hive::kLocalMachine, key, "ReloadTicks", reload_ticks);
  }

  // The service's parameters live under its record, so they are written after the install.
  // `wait`: until it runs; a service that stops at its first tick may be gone before then.
  void InstallAndStart(uint32_t tick_ms, uint32_t reload_ticks, bool wait = true) {
    auto install = RunProgram({ProgramPath("nostrel").string(), "/INSTALL"}, Env());
    ASSERT_EQ(install.exit_code, 0) << install.output;
    started_ = true;
    SetParameters(tick_ms, reload_ticks);
    std::vector<std::string> args = {ProgramPath("kavu-sc").string(), "start", "ostrumsvc"};
    if (wait) args.push_back("--wait");
    auto start = RunProgram(args, Env());
    ASSERT_EQ(start.exit_code, 0) << start.output;
  }

  std::unique_ptr<ChildProcess> StartHolder() {
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{ProgramPath("threadholder").string(), std::to_string(kThreads)},
        Env());
    EXPECT_TRUE(WaitUntil([&] { return ThreadsOf(child->pid()).size() == kThreads; }));
    return child;
  }

  std::vector<std::string> EventTexts() const {
    std::vector<std::string> texts;
    for (const auto& e : platform::FileEventLog::ReadAll(machine_.machine())) {
      if (e.source == kEventSource && !e.strings.empty()) texts.push_back(e.strings.back());
    }
    return texts;
  }

  kavu::testing::TempMachine machine_;
  std::unique_ptr<platform::SqliteRegistry> reg_;
  std::vector<uint32_t> cpus_;
  bool started_ = false;
};

TEST_F(NostrelServiceTest, StaticRuleReachesEveryThreadOfOldAndNewProcesses) {
  uint32_t mask = cpus_.back();
  testing::WriteRule(*reg_, "threadholder.exe", mask, 1, 1);  // Below Normal: nice 10
  testing::WriteRule(*reg_, "OTHER.EXE", cpus_.front(), 1, 0);
  auto before = StartHolder();  // running when the service starts: new at the first tick
  ASSERT_NO_FATAL_FAILURE(InstallAndStart(100, 1000));

  EXPECT_TRUE(WaitUntil([&] { return ThreadsHave(before->pid(), mask, 10); }))
      << DescribeThreads(before->pid());
  // Installed as the console asks for it, to start with the system; a second install is
  // refused while the service exists.
  std::optional<platform::ServiceConfig> record =
      platform::ServiceManager(machine_.machine()).Config("OSTRUMSVC");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "ostrumsvc");
  EXPECT_EQ(record->display_name, "Kavu Server Processor Affinity Control");
  EXPECT_EQ(record->start_type, platform::kServiceAutoStart);
  EXPECT_NE(RunProgram({ProgramPath("nostrel").string(), "/INSTALL"}, Env()).exit_code, 0);

  auto after = StartHolder();
  EXPECT_TRUE(WaitUntil([&] { return ThreadsHave(after->pid(), mask, 10); }))
      << DescribeThreads(after->pid());

  platform::ServiceStatus status;
  platform::ServiceManager(machine_.machine()).Query(kServiceName, &status);
  EXPECT_THAT(
      EventTexts(),
      ::testing::ElementsAre("Ostrum Service started on PID = " + std::to_string(status.pid) +
                             " with " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPU's"));

  // Stopping the service leaves the processes as they are.
  auto stop = RunProgram({ProgramPath("kavu-sc").string(), "stop", "ostrumsvc", "--wait"}, Env(),
                         std::chrono::seconds(40));
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  platform::ServiceManager(machine_.machine()).Query(kServiceName, &status);
  EXPECT_EQ(status.state, platform::kServiceStopped);
  EXPECT_TRUE(ThreadsHave(before->pid(), mask, 10)) << DescribeThreads(before->pid());
  EXPECT_TRUE(ThreadsHave(after->pid(), mask, 10)) << DescribeThreads(after->pid());
}

TEST_F(NostrelServiceTest, BalancedRuleSpreadsNewProcessesRoundTheAllowedProcessors) {
  if (cpus_.size() < 2) GTEST_SKIP() << "needs two usable processors";
  // The two highest usable processors, so that processor 0 is not always among them.
  uint32_t low = cpus_[cpus_.size() - 2], high = cpus_.back();
  const int priority = MayRaisePriority() ? 4 : 0;  // High (nice -10) or Idle (nice 19)
  const int nice = MayRaisePriority() ? -10 : 19;
  testing::WriteRule(*reg_, "THREADHOLDER.EXE", low | high, 0, priority);
  ASSERT_NO_FATAL_FAILURE(InstallAndStart(100, 1000));

  // The round starts after processor 0: the lowest allowed processor above it comes first.
  std::vector<uint32_t> want =
      low == 1 ? std::vector<uint32_t>{high, low, high, low} : std::vector{low, high, low, high};
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (uint32_t mask : want) {
    children.push_back(StartHolder());
    pid_t pid = children.back()->pid();
    EXPECT_TRUE(WaitUntil([&] { return ThreadsHave(pid, mask, nice); }))
        << "process " << children.size() << " wants mask " << mask << ": " << DescribeThreads(pid);
  }
}

TEST_F(NostrelServiceTest, RuleChangesReachRunningProcessesAtTheReload) {
  uint32_t first = cpus_.front(), second = cpus_.size() > 1 ? cpus_[1] : cpus_.front();
  testing::WriteRule(*reg_, "THREADHOLDER.EXE", first, 1, 1);  // nice 10
  auto child = StartHolder();
  ASSERT_NO_FATAL_FAILURE(InstallAndStart(50, 20));  // a reload every second
  ASSERT_TRUE(WaitUntil([&] { return ThreadsHave(child->pid(), first, 10); }))
      << DescribeThreads(child->pid());

  // The process is no longer new; only the reload's reapply can change it.
  const int priority = MayRaisePriority() ? 3 : 0;  // Above Normal (nice -5) or Idle (19)
  const int nice = MayRaisePriority() ? -5 : 19;
  testing::WriteRule(*reg_, "THREADHOLDER.EXE", second, 1, priority);
  EXPECT_TRUE(WaitUntil([&] { return ThreadsHave(child->pid(), second, nice); }))
      << DescribeThreads(child->pid());

  EXPECT_THAT(EventTexts(), ::testing::SizeIs(1));  // only the start, no failure
}

TEST_F(NostrelServiceTest, WithoutTheProcessCountersTheFirstTickStopsTheService) {
  // A counter-name table that names object 230 otherwise: the Process object is not found.
  reg_->CreateKey(Hive::kLocalMachine, platform::kPerflibEnglishKey);
  ASSERT_EQ(reg_->SetValue(Hive::kLocalMachine, platform::kPerflibEnglishKey, "Counter",
                           platform::RegValue::MultiSz({"1", "1847", "230", "Prozess"})),
            platform::kErrorSuccess);
  ASSERT_NO_FATAL_FAILURE(InstallAndStart(50, 1000, /*wait=*/false));
  platform::ServiceStatus status;
  EXPECT_TRUE(WaitUntil([&] {
    platform::ServiceManager(machine_.machine()).Query(kServiceName, &status);
    return status.state == platform::kServiceStopped && EventTexts().size() >= 3;
  })) << ::testing::PrintToString(EventTexts());
  auto texts = EventTexts();
  ASSERT_EQ(texts.size(), 3u) << ::testing::PrintToString(texts);
  EXPECT_THAT(texts[0], ::testing::StartsWith("Ostrum Service started on PID = "));
  EXPECT_EQ(texts[1], "Failed to take processSnapshot.  Resetting service parameters");
  EXPECT_EQ(texts[2], "Failed to take processSnapshot after reset, stopping service");
}

}  // namespace
}  // namespace kavu::nostrel
