/*
 * Tests the process table built from performance data (TProcessTracker), the instance reader
 * beneath it (TPerformanceData with TPerformanceDataResult), the process-wide tracker functions,
 * and the live provider. Most tests describe machine states as MachineSamples, turn them into
 * readings with BuildPerformanceDataBlock, and queue them in a BlockRegistry that answers one per
 * query. The expected tables open with "System Idle Process" at pid 0 and end with the _Total row,
 * also shown as pid 0 under that name, with the processes in between ordered by pid. Rates are
 * deltas between readings a second apart, matched by process rather than by position.
 */
#include "shared/performance_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/perfdata/counter_names.h"
#include "platform/perfdata/perf_data_block.h"
#include "platform/perfdata/performance_data.h"
#include "platform/perfdata/program_name.h"
#include "shared/cmp_performance_data.h"
#include "shared/tests/perf_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_machine.h"

namespace kavu::shared {
namespace {

using platform::perf::BlockTimes;
using platform::perf::MachineSample;
using platform::perf::ProcessSample;
using test::BlockRegistry;

// Only pid, parent and name are set; every counter keeps its default.
ProcessSample Process(pid_t pid, pid_t ppid, std::string name) {
  ProcessSample p;
  p.pid = pid;
  p.ppid = ppid;
  p.name = std::move(name);
  return p;
}

// Readings one second apart (in 100 ns units and in ticks of 1000 a second).
std::vector<uint8_t> Reading(const MachineSample& s, int second) {
  BlockTimes t;
  // At second 1 this gives 10,000,000 units of 100 ns and 1000 ticks at 1000 a second, both one
  // second.
  t.perf_time_100ns = 10'000'000ll * second;
  t.perf_time = 1000ll * second;
  t.perf_freq = 1000;
  return platform::perf::BuildPerformanceDataBlock("230", s, "TS1", t);
}

class ProcessTableTest : public ::testing::Test {
 protected:
  // Builds the registry with the English counter table so counter names resolve; the version set
  // here is what GetOsMajorVersion reports.
  ProcessTableTest() : reg_(platform::perf::EnglishCounterTable()) {
    ctx_.registry = &reg_;
    ctx_.event_log = &log_;
    ctx_.clock = &clock_;
    ctx_.os_major_version = 6;
  }

  BlockRegistry reg_;
  testing::FakeEventLog log_;
  testing::FakeClock clock_;
  PerformanceDataContext ctx_;
};

TEST_F(ProcessTableTest, RecordsCarryIdsNamesAndConvertedCounters) {
  MachineSample s;
  s.processors = 2;
  s.processes = {Process(2, 0, "kthreadd"), Process(4, 1, "init"), Process(8, 0, "x.y.z"),
                 Process(100, 4, "tool.v2"), Process(200, 100, "app.exe")};
  // Between the readings, pid 100 runs 2.5 s in kernel and 1 s in user mode, pid 200 10 s
  // in kernel mode; one second passes.
  MachineSample later = s;
  later.processes[3].kernel_100ns = 25'000'000;
  later.processes[3].user_100ns = 10'000'000;
  // 3 << 30 is 3,221,225,472 bytes, past INT32_MAX, so a 32-bit field holds 3,221,225,472 − 2^32 =
  // −1,073,741,824.
  later.processes[3].private_bytes = 3ull << 30;
  later.processes[3].page_faults = 30;
  later.processes[3].threads = 7;
  later.processes[3].working_set = 4096;
  later.processes[4].kernel_100ns = 100'000'000;
  // Two identical second-0 readings precede the second-1 one; the expected rates are those of that
  // one-second step.
  reg_.blocks = {Reading(s, 0), Reading(s, 0), Reading(later, 1)};

  TProcessTracker t(ctx_);
  ASSERT_TRUE(t.ResetProcessTracker());
  ASSERT_TRUE(t.BuildProcessTable());
  // Idle, the five processes and _Total.
  ASSERT_EQ(t.Count(), 7);
  const auto& table = t.Table();
  std::vector<std::string> names;
  for (const ProcessRecord& r : table) names.push_back(r.Name);
  // Pids 2 and 8 have parent 0 and are expected as "System Process"; "init" gains ".EXE", while
  // names that already contain a dot stay as given.
  EXPECT_EQ(names, (std::vector<std::string>{"System Idle Process", "System Process", "init.EXE",
                                             "System Process", "tool.v2", "app.exe",
                                             "System Idle Process"}));
  EXPECT_EQ(t.Names(), names);
  EXPECT_EQ(t.Pids(), (std::vector<std::string>{"0", "2", "4", "8", "100", "200", "0"}));
  const ProcessRecord& tool = table[4];
  EXPECT_EQ(tool.ProcessId, 100);
  EXPECT_EQ(tool.ParentProcessId, 4);
  // 2.5 s in kernel mode plus 1 s in user mode over 1 s is 350 %.
  EXPECT_DOUBLE_EQ(tool.ProcessorTime, 350);  // never scaled
  EXPECT_DOUBLE_EQ(tool.PrivilegedTime, 25);  // 250 scaled down once
  EXPECT_DOUBLE_EQ(tool.UserTime, 100);       // 100 stays
  EXPECT_EQ(tool.PrivateBytes, -1073741824);  // 3 GiB wraps
  EXPECT_EQ(tool.PageFileBytes, -1073741824);
  EXPECT_EQ(tool.PageFaultsPerSec, 30);
  EXPECT_EQ(tool.ThreadCount, 7);
  EXPECT_EQ(tool.WorkingSet, 4096);
  EXPECT_DOUBLE_EQ(table[5].PrivilegedTime, 100);  // 1000 scaled down to 100
  EXPECT_EQ(table[0].ThreadCount, 2);              // Idle has a thread per processor
  EXPECT_EQ(t.GetOsMajorVersion(), 6);
}

TEST_F(ProcessTableTest, NewProcessesAreThoseNotInTheTableBefore) {
  MachineSample s;
  s.processes = {Process(10, 1, "a"), Process(11, 1, "b")};
  MachineSample more = s;
  more.processes.push_back(Process(12, 10, "c"));
  reg_.blocks = {Reading(s, 0), Reading(s, 1),    Reading(s, 2),
                 Reading(s, 3), Reading(more, 4), Reading(more, 5)};
  TProcessTracker t(ctx_);
  ASSERT_TRUE(t.ResetProcessTracker());
  ASSERT_TRUE(t.BuildProcessTable());
  // On the first build every row is new, including both pid-0 rows.
  EXPECT_EQ(t.NewPids(), (std::vector<std::string>{"0", "10", "11", "0"}));
  ASSERT_TRUE(t.BuildProcessTable());
  EXPECT_TRUE(t.NewNames().empty());
  EXPECT_TRUE(t.NewPids().empty());
  ASSERT_TRUE(t.BuildProcessTable());
  // The added process shows up as new only on the build after the queue reaches the `more`
  // readings.
  EXPECT_EQ(t.NewNames(), std::vector<std::string>{"c.EXE"});
  EXPECT_EQ(t.NewPids(), std::vector<std::string>{"12"});
  // Idle, a, b, c and _Total.
  EXPECT_EQ(t.RefreshProcessCount(), 5);
  EXPECT_TRUE(t.FreeProcessTracker());
  EXPECT_TRUE(t.Table().empty());
  // After FreeProcessTracker a tracker must be reset again before it can build.
  EXPECT_THROW(t.BuildProcessTable(), std::exception);
}

// Pid 10 ends and pid 40 starts between two readings one second apart: the processes after
// 10 move up one place, yet each one's rates come from its own earlier values.
TEST_F(ProcessTableTest, RatesFollowEachProcessWhenAnotherEndsBetweenReadings) {
  MachineSample before;
  before.processes = {Process(10, 1, "a"), Process(20, 1, "b"), Process(30, 1, "c")};
  before.processes[0].page_faults = 5000;
  before.processes[0].io_bytes = 90000;
  before.processes[0].kernel_100ns = 80'000'000;
  before.processes[1].page_faults = 100;
  before.processes[1].io_bytes = 1000;
  MachineSample after;
  after.processes = {Process(20, 1, "b"), Process(30, 1, "c"), Process(40, 30, "d")};
  after.processes[0].page_faults = 130;
  after.processes[0].io_bytes = 1500;
  after.processes[0].kernel_100ns = 5'000'000;
  after.processes[1].user_100ns = 10'000'000;
  after.processes[2].kernel_100ns = 20'000'000;
  after.processes[2].page_faults = 999;
  after.processes[2].io_bytes = 5000;
  // Matching by position would pair pid 20 with pid 10's larger earlier counts and give negative
  // rates; the expected values come only from each pid's own history.
  reg_.blocks = {Reading(before, 0), Reading(before, 0), Reading(after, 1)};

  TProcessTracker t(ctx_);
  ASSERT_TRUE(t.ResetProcessTracker());
  ASSERT_TRUE(t.BuildProcessTable());
  ASSERT_EQ(t.Pids(), (std::vector<std::string>{"0", "20", "30", "40", "0"}));
  struct Expected {
    double processor, privileged, user;
    int32_t faults, io;
  } expected[] = {
      {50, 50, 0, 30, 500},  // b: half a second in kernel mode, 30 faults, 500 bytes
      {100, 0, 100, 0, 0},   // c: a whole second in user mode
      {0, 0, 0, 0, 0},       // d: new, so no rates yet
  };
  for (int k = 0; k < 3; ++k) {
    const ProcessRecord& r = t.Table()[static_cast<size_t>(k + 1)];
    const Expected& e = expected[k];
    EXPECT_DOUBLE_EQ(r.ProcessorTime, e.processor) << r.Name;
    EXPECT_DOUBLE_EQ(r.PrivilegedTime, e.privileged) << r.Name;
    EXPECT_DOUBLE_EQ(r.UserTime, e.user) << r.Name;
    EXPECT_EQ(r.PageFaultsPerSec, e.faults) << r.Name;
    EXPECT_EQ(r.IODataBytesPerSec, e.io) << r.Name;
  }
}

// The reader itself: a counter that needs the reading before gives none for a new process,
// while a plain value of it is read as usual; Idle and _Total, which share id 0, keep
// their own predecessors.
TEST_F(ProcessTableTest, ANewProcessHasNoDeltaYet) {
  MachineSample before;
  before.idle_100ns = 0;
  before.processes = {Process(10, 1, "a"), Process(20, 1, "b")};
  MachineSample after;
  after.idle_100ns = 10'000'000;
  after.processes = {Process(20, 1, "b"), Process(30, 1, "c")};
  after.processes[1].kernel_100ns = 10'000'000;
  after.processes[1].threads = 3;
  // The two queued readings supply the before and after sides of the one-second step read below.
  reg_.blocks = {Reading(before, 0), Reading(after, 1)};
  TPerformanceData pd(ctx_);
  pd.SetPerformanceObject("230");
  pd.Initialize();
  pd.TakeSnapshot();
  ASSERT_EQ(pd.GetObjectName(0), "Process");
  int processor = -1, threads = -1;
  for (int c = 0; c < pd.GetObjectCounterCount(0); ++c) {
    if (pd.GetObjectCounterName(0, c) == "% Processor Time") processor = c;
    if (pd.GetObjectCounterName(0, c) == "Thread Count") threads = c;
  }
  ASSERT_GE(processor, 0);
  ASSERT_GE(threads, 0);
  TPerformanceDataResult r;
  r.SetParent(&pd);
  r.SetObjectIndex(0);
  auto read = [&](int instance, int counter) {
    r.SetInstanceIndex(instance);
    r.SetCounterIndex(counter);
    return r.GetValue();
  };
  // Instances now: Idle, b, c, _Total; before: Idle, a, b, _Total.
  EXPECT_EQ(pd.PreviousInstanceIndex(0, 1), 2);
  EXPECT_EQ(pd.PreviousInstanceIndex(0, 2), -1);
  EXPECT_EQ(pd.PreviousInstanceIndex(0, 3), 3);
  // A delta counter of a new instance gives an empty value and no units, while the plain Thread
  // Count of the same instance reads normally.
  EXPECT_EQ(read(2, processor), TCounterValue());
  EXPECT_EQ(r.Units(), "");
  EXPECT_EQ(read(2, threads), TCounterValue(int32_t{3}));
  EXPECT_EQ(read(1, processor), TCounterValue(0.0));
  // Idle accumulates 10,000,000 × 100 ns over one second, which is 100 %.
  EXPECT_EQ(read(0, processor), TCounterValue(100.0));
  EXPECT_EQ(read(3, processor), TCounterValue(200.0));  // idle and c, each a second
  // None of these reads may write to the event log.
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ProcessTableTest, ResetFailsWithoutProcessObjectOrIdCounters) {
  MachineSample s;
  s.processes = {Process(10, 1, "a")};
  {
    // Object "238" replaces "230", so the reading has no Process object; the failed reset leaves
    // the tracker unusable and later calls throw.
    reg_.blocks = {platform::perf::BuildPerformanceDataBlock("238", s, "TS1", {})};
    TProcessTracker t(ctx_);
    EXPECT_FALSE(t.ResetProcessTracker());
    EXPECT_THROW(t.BuildProcessTable(), std::exception);
    EXPECT_THROW(t.RefreshProcessCount(), std::exception);
  }
  {
    std::vector<std::string> names = platform::perf::EnglishCounterTable();
    // Renaming the "Creating Process ID" counter leaves the parent id unresolvable, which makes
    // the reset fail.
    std::replace(names.begin(), names.end(), std::string("Creating Process ID"),
                 std::string("Parent"));
    reg_.SetNames(names);
    reg_.blocks = {Reading(s, 0)};
    TProcessTracker t(ctx_);
    EXPECT_FALSE(t.ResetProcessTracker());
  }
}

TEST_F(ProcessTableTest, CounterMissingFromTheNamesFailsTheBuildAndKeepsTheTable) {
  MachineSample s;
  s.processes = {Process(10, 1, "a")};
  reg_.blocks = {Reading(s, 0), Reading(s, 1), Reading(s, 2)};
  TProcessTracker t(ctx_);
  ASSERT_TRUE(t.ResetProcessTracker());
  ASSERT_TRUE(t.BuildProcessTable());
  ASSERT_EQ(t.Count(), 3);

  std::vector<std::string> names = platform::perf::EnglishCounterTable();
  // Renaming "Handle Count" lets the reset pass; only the build needs that counter, and when it
  // throws it leaves u's table empty.
  std::replace(names.begin(), names.end(), std::string("Handle Count"), std::string("Handles"));
  reg_.SetNames(names);
  TProcessTracker u(ctx_);
  ASSERT_TRUE(u.ResetProcessTracker());
  EXPECT_THROW(u.BuildProcessTable(), std::exception);
  EXPECT_EQ(u.Count(), 0);
  EXPECT_TRUE(u.Pids().empty());
}

TEST_F(ProcessTableTest, ReaderErrorsPassThrough) {
  // A registry error makes the reset throw instead of returning false.
  reg_.perf_hook = [] { return std::optional<platform::RegResult>(platform::kErrorAccessDenied); };
  TProcessTracker t(ctx_);
  EXPECT_THROW(t.ResetProcessTracker(), std::exception);
}

// A Process object with every counter of the table; `scale` is the DefaultScale of
// "% Privileged Time", whose raw value grows by `kernel` over one 100 ns tick.
std::vector<uint8_t> ScaledBlock(int32_t scale, uint64_t kernel, int64_t time) {
  namespace perf = platform::perf;
  test::TestObject o;
  for (uint32_t t : test::kProcessTableTitles) {
    // The three time counters use the 100 ns timer type, the rest are large raw counts, and only
    // "% Privileged Time" carries the scale.
    bool timer = t == perf::kPrivilegedTimeIndex || t == perf::kUserTimeIndex ||
                 t == perf::kProcessorTimeIndex;
    o.counters.push_back({t, timer ? perf::k100NsecTimer : perf::kLargeRawCount,
                          t == perf::kPrivilegedTimeIndex ? scale : 0});
  }
  std::vector<uint64_t> v(19, 0);
  // Slot 1 is "% Privileged Time" and slot 18 is "ID Process", following kProcessTableTitles.
  v[1] = kernel;
  v[18] = 77;
  o.instances = {{"p", v}};
  test::TestBlock b;
  b.perf_time_100ns = time;
  b.objects = {o};
  return test::BuildBlock(b);
}

TEST_F(ProcessTableTest, ScaleLoopStopsAfterTwentyRounds) {
  struct Case {
    int32_t scale;
    uint64_t kernel;  // over one tick: 100 x kernel percent
    double privileged;
  } cases[] = {
      {0, 3, 30},   // 300 % once divided by ten
      {2, 1, 100},  // 100 x 10^2 is above 100, so the scale steps back to 10^1 and then 10^0
      // 10^20 %: with a DefaultScale of 10 it would take 29 rounds; the twentieth stops at
      // 10^20 x 10^(10 - 20).
      {10, 1'000'000'000'000'000'000ull, 1e10},
  };
  for (const Case& c : cases) {
    // Two readings at time 0, then one a single 100 ns tick later with `kernel` added to the
    // privileged time.
    reg_.blocks = {ScaledBlock(c.scale, 0, 0), ScaledBlock(c.scale, 0, 0),
                   ScaledBlock(c.scale, c.kernel, 1)};
    TProcessTracker t(ctx_);
    ASSERT_TRUE(t.ResetProcessTracker());
    ASSERT_TRUE(t.BuildProcessTable());
    ASSERT_EQ(t.Count(), 1);
    // The tolerance is relative to the expected value, so it works for 30 and 10^10 alike.
    EXPECT_NEAR(t.Table()[0].PrivilegedTime, c.privileged, c.privileged * 1e-9) << c.scale;
    EXPECT_EQ(t.Table()[0].ProcessId, 77);
  }
}

TEST_F(ProcessTableTest, ProcessWideTrackerUsesTheContextGiven) {
  MachineSample s;
  s.processes = {Process(10, 1, "a")};
  reg_.blocks = {Reading(s, 0)};
  // The free functions below act on a single process-wide tracker that reads through the context
  // set here; the test calls them while holding ProcessTableLock.
  SetProcessTrackerContext(ctx_);
  {
    std::lock_guard lock(ProcessTableLock());
    ASSERT_TRUE(ResetProcessTracker());
    ASSERT_TRUE(BuildProcessTable());
    EXPECT_EQ(ProcessTracker().Pids(), (std::vector<std::string>{"0", "10", "0"}));
    EXPECT_EQ(RefreshProcessCount(), 3);
    EXPECT_EQ(GetOsMajorVersion(), 6);
    EXPECT_TRUE(FreeProcessTracker());
  }
  // An empty context has no registry, so the next reset throws.
  SetProcessTrackerContext(PerformanceDataContext{});
  EXPECT_THROW(ResetProcessTracker(), std::exception);  // no registry to read
}

// The live provider: this test process, and a child started on an emulated machine.
TEST(LiveProcessTableTest, ThisProcessAppearsWithItsPidParentAndName) {
  testing::TempDir dir;
  platform::MachineConfig host;
  host.name = "HOST";
  host.host = true;
  platform::Machine machine = testing::MachineIn(dir, host);
  platform::SqliteRegistry reg(machine);
  // Installs the live provider into this machine's registry; the host machine reports the real
  // processes, including this test.
  platform::InstallPerformanceData(reg, machine);
  PerformanceDataContext ctx;
  ctx.registry = &reg;
  TProcessTracker t(ctx);
  ASSERT_TRUE(t.ResetProcessTracker());
  ASSERT_TRUE(t.BuildProcessTable());
  auto it = std::find_if(t.Table().begin(), t.Table().end(),
                         [](const ProcessRecord& r) { return r.ProcessId == getpid(); });
  ASSERT_NE(it, t.Table().end());
  EXPECT_EQ(it->ParentProcessId, getppid());
  EXPECT_EQ(it->Name, platform::ProgramNameFromPath(
                          std::filesystem::read_symlink("/proc/self/exe").string()));
  EXPECT_GT(it->WorkingSet, 0);
  EXPECT_GE(it->ThreadCount, 1);
  EXPECT_EQ(t.Table().front().Name, "System Idle Process");
  EXPECT_EQ(t.Table().back().Name, "System Idle Process");  // _Total
  // Starts at 2 so each comparison falls between the two pid-0 rows, checking the real processes
  // are in ascending pid order.
  for (size_t i = 2; i + 1 < t.Table().size(); ++i)
    EXPECT_LT(t.Table()[i - 1].ProcessId, t.Table()[i].ProcessId);
}

TEST(LiveProcessTableTest, EmulatedMachineCountsOnlyItsOwnProcesses) {
  testing::TempMachine tm;
  // The child runs in the emulated machine's environment, so only that machine's table should list
  // it.
  testing::ChildProcess child({"/bin/sleep", "30"}, {tm.machine().RootEnvironmentEntry()});
  platform::SqliteRegistry reg(tm.machine());
  platform::InstallPerformanceData(reg, tm.machine());
  PerformanceDataContext ctx;
  ctx.registry = &reg;
  TProcessTracker t(ctx);
  ASSERT_TRUE(t.ResetProcessTracker());
  bool seen = false;
  // Rebuilds until the child appears; `seen` is cleared each round, so only the latest table
  // decides.
  ASSERT_TRUE(testing::WaitUntil([&] {
    if (!t.BuildProcessTable()) return false;
    seen = false;
    for (const ProcessRecord& r : t.Table()) {
      EXPECT_NE(r.ProcessId, getpid());
      if (r.ProcessId == child.pid()) seen = r.Name == "SLEEP.EXE" && r.ParentProcessId == getpid();
    }
    return seen;
  }));
  // Only Idle, the child and _Total remain; the test process itself belongs to no emulated
  // machine.
  EXPECT_EQ(t.Count(), 3);  // Idle, the child, _Total
}

}  // namespace
}  // namespace kavu::shared
