/*
 * Checks process sampling against real processes: this test process, child processes started with
 * a chosen environment, and the installed registry. Before sampling, each child is waited on until
 * its environment shows in /proc, because a reading taken earlier would leave it out. FindPid
 * looks up a pid in a sample.
 */
#include "platform/perfdata/proc_processes.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/perfdata/performance_data.h"
#include "platform/perfdata/program_name.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform::perf {
namespace {

using testing::ChildProcess;
using testing::TempDir;

const ProcessSample* FindPid(const MachineSample& s, pid_t pid) {
  for (const ProcessSample& p : s.processes)
    if (p.pid == pid) return &p;
  return nullptr;
}

TEST(ProcProcessesTest, ReadsThisProcess) {
  ProcessSample s;
  ASSERT_TRUE(ReadProcessSample(getpid(), &s));
  EXPECT_EQ(s.pid, getpid());
  EXPECT_EQ(s.ppid, getppid());
  // The expected name is built from the same exe link the reader follows.
  EXPECT_EQ(s.name, ProgramNameFromPath(std::filesystem::read_symlink("/proc/self/exe").string()));
  EXPECT_GE(s.threads, 1u);
  EXPECT_GT(s.working_set, 0u);
  EXPECT_GT(s.virtual_bytes, s.working_set);
  EXPECT_GE(s.working_set_peak, s.working_set);
  EXPECT_GE(s.virtual_peak, s.virtual_bytes);
  EXPECT_GT(s.private_bytes, 0u);
  EXPECT_GT(s.pool_nonpaged, 0u);  // page tables
  EXPECT_GE(s.handles, 3u);        // stdin, stdout, stderr at least
  // The suite may run under nice; the base follows this process's own policy and nice value.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  EXPECT_EQ(s.priority_base, PriorityBaseFromNice(sched_getscheduler(0), nice));
}

TEST(ProcProcessesTest, GoneProcessIsNotRead) {
  ProcessSample s;
  // ReadProcessSample reports false when the pid's stat cannot be read.
  EXPECT_FALSE(ReadProcessSample(0x3FFFFFFF, &s));
}

TEST(ProcProcessesTest, EmulatedMachineSeesOnlyItsOwnProcesses) {
  TempDir dir;
  MachineConfig one;
  one.name = "TS1";
  MachineConfig two;
  two.name = "TS2";
  MachineConfig host;
  host.name = "HOST";
  host.host = true;
  Machine ts1 = testing::MachineIn(dir, one);
  Machine ts2 = testing::MachineIn(dir, two);
  Machine all = testing::MachineIn(dir, host);
  // Only this child carries ts1's root entry, and KAVU_SESSION gives a second value to wait on.
  ChildProcess mine({"/bin/sleep", "30"}, {ts1.RootEnvironmentEntry(), "KAVU_SESSION=3"});
  ChildProcess other({"/bin/sleep", "30"}, {ts2.RootEnvironmentEntry()});
  // Sampling starts only once both environments are readable; a reading during start-up would
  // exclude the children.
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::string v;
    return ProcessEnvironmentValue(mine.pid(), "KAVU_SESSION", &v) && v == "3" &&
           ProcessEnvironmentHas(other.pid(), ts2.RootEnvironmentEntry());
  }));

  MachineSample s1 = ReadMachineSample(ts1);
  ASSERT_NE(FindPid(s1, mine.pid()), nullptr);
  EXPECT_EQ(FindPid(s1, mine.pid())->name, "SLEEP.EXE");
  EXPECT_EQ(FindPid(s1, mine.pid())->ppid, getpid());
  EXPECT_EQ(FindPid(s1, other.pid()), nullptr);
  EXPECT_EQ(FindPid(s1, getpid()), nullptr);
  EXPECT_GE(s1.processors, 1u);

  // The host machine takes every process, whatever its environment.
  MachineSample sa = ReadMachineSample(all);
  EXPECT_NE(FindPid(sa, mine.pid()), nullptr);
  EXPECT_NE(FindPid(sa, other.pid()), nullptr);
  EXPECT_NE(FindPid(sa, getpid()), nullptr);
  EXPECT_TRUE(std::is_sorted(sa.processes.begin(), sa.processes.end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
}

// The sampler keeps a process's name between readings; a process that starts another
// program under the same pid is named after the new one.
TEST(ProcProcessesTest, SamplerNamesAProcessAfterTheProgramItRunsNow) {
  TempDir dir;
  MachineConfig config;
  config.name = "TS1";
  Machine ts1 = testing::MachineIn(dir, config);
  const std::string go = (dir.path() / "go").string();
  // The shell polls for the go file and then execs sleep, keeping its pid while changing its
  // program.
  ChildProcess child({"/bin/sh", "-c",
                      "while [ ! -e '" + go + "' ]; do sleep 0.02; done; " + "exec /bin/sleep 30"},
                     {ts1.RootEnvironmentEntry()});
  auto exe_of = [&] {
    std::error_code ec;
    return ProgramNameFromPath(
        std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec)
            .string());
  };
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return ProcessEnvironmentHas(child.pid(), ts1.RootEnvironmentEntry()); }));
  // The shell's own name, whatever /bin/sh links to, is what the first two readings must report.
  const std::string shell = exe_of();
  ASSERT_NE(shell, "SLEEP.EXE");

  ProcessSampler sampler(ts1);
  MachineSample first = sampler.Read();
  ASSERT_NE(FindPid(first, child.pid()), nullptr);
  EXPECT_EQ(FindPid(first, child.pid())->name, shell);
  EXPECT_EQ(FindPid(first, getpid()), nullptr);
  // The second reading takes the name from the cache kept under the same start time and comm.
  MachineSample second = sampler.Read();
  ASSERT_NE(FindPid(second, child.pid()), nullptr);
  EXPECT_EQ(FindPid(second, child.pid())->name, shell);

  { std::ofstream(go).put('x'); }
  // A program that starts shows its executable before its name and its environment.
  ASSERT_TRUE(testing::WaitUntil([&] {
    // comm must read "sleep" as well, because the sampler resets its cache only on a comm change;
    // a reading before that would keep the shell's name.
    std::ifstream comm("/proc/" + std::to_string(child.pid()) + "/comm");
    std::string name;
    return exe_of() == "SLEEP.EXE" && std::getline(comm, name) && name == "sleep" &&
           ProcessEnvironmentHas(child.pid(), ts1.RootEnvironmentEntry());
  }));
  // The changed comm has cleared the cached name, so this reading follows the new exe link.
  MachineSample later = sampler.Read();
  ASSERT_NE(FindPid(later, child.pid()), nullptr);
  EXPECT_EQ(FindPid(later, child.pid())->name, "SLEEP.EXE");
}

TEST(ProcProcessesTest, PriorityBaseFollowsNiceAndPolicy) {
  struct Case {
    int policy, nice;
    uint32_t base;
  } cases[] = {{SCHED_OTHER, 0, 8}, {SCHED_OTHER, -5, 10}, {SCHED_OTHER, -20, 13},
               {SCHED_OTHER, 5, 6}, {SCHED_OTHER, 19, 4},  {SCHED_FIFO, 0, 24},
               {SCHED_RR, 10, 24},  {SCHED_BATCH, 0, 8}};
  // SCHED_BATCH falls through to the nice bands like SCHED_OTHER, while real-time policies give 24
  // at any nice value.
  for (const Case& c : cases)
    EXPECT_EQ(PriorityBaseFromNice(c.policy, c.nice), c.base) << c.policy << " " << c.nice;
}

TEST(ProcProcessesTest, InstalledRegistryServesNamesAndBlocks) {
  testing::TempMachine tm;
  SqliteRegistry reg(tm.machine());
  InstallPerformanceData(reg, tm.machine());
  RegValue counter;
  ASSERT_EQ(reg.QueryValue(Hive::kLocalMachine, kPerflibEnglishKey, "Counter", &counter),
            kErrorSuccess);
  // The counter table comes back as a multi-string value built at query time.
  EXPECT_EQ(counter.type, RegType::kMultiSz);
  std::vector<std::string> names = counter.AsMultiSz().value_or(std::vector<std::string>{});
  EXPECT_NE(std::find(names.begin(), names.end(), "Creating Process ID"), names.end());
  RegValue help;
  EXPECT_EQ(reg.QueryValue(Hive::kLocalMachine, kPerflibEnglishKey, "Help", &help), kErrorSuccess);
  RegValue block;
  // Value name 230 selects the Process object, and the size check guards the byte reads below.
  ASSERT_EQ(reg.QueryValue(Hive::kPerformanceData, "", "230", &block), kErrorSuccess);
  ASSERT_GE(block.data.size(), 88u);
  // The signature is UTF-16, so in little-endian order its 'P' and 'E' sit at bytes 0 and 2.
  EXPECT_EQ(block.data[0], 'P');
  EXPECT_EQ(block.data[2], 'E');
}

}  // namespace
}  // namespace kavu::platform::perf
