/*
 * Checks AffinitySupport and the free functions beside it: the table of one bit per processor, how
 * NextCpu picks the next allowed processor, and how the processor count is read from the
 * NUMBER_OF_PROCESSORS environment value. It also checks that SetAffinity and SetProcessNice reach
 * every thread of another process. Those two run against ThreadedChild, a forked process that is
 * killed and reaped when it goes out of scope. Every one of its threads must show up in /proc
 * before any check is made.
 */
#include "shared/affinity_support.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/registry/registry_sqlite.h"
#include "tests/support/affinity_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

using platform::Hive;
using platform::RegValue;

// The table has 32 entries of 1 << i whatever processor count is given, so bits[31] is filled even
// with 4 processors.
TEST(CpuBitTableTest, HoldsOneBitPerProcessor) {
  AffinitySupport cpus(4);
  const auto& bits = cpus.CpuBitTable();
  EXPECT_EQ(bits[0], 1u);
  EXPECT_EQ(bits[1], 2u);
  EXPECT_EQ(bits[31], 0x80000000u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(bits[i], uint32_t{1} << i) << i;
}

struct NextCpuCase {
  int processors;
  uint32_t current;
  uint32_t allowed;
  uint32_t want;
};

TEST(NextCpuTest, PicksTheAllowedProcessorAfterTheCurrentOneGoingRound) {
  // With 4 processors, current 0b1000 (processor 3) and allowed 0b1110, no allowed bit lies above
  // 3, so the search wraps round and gives 0b0010. With 40 processors the count is held to 32, so
  // current bit 30 and allowed bit 31 give 0x80000000.
  const NextCpuCase cases[] = {
      {4, 0b0001, 0b1110, 0b0010},           // next above processor 0
      {4, 0b1000, 0b1110, 0b0010},           // wraps round
      {4, 0b0010, 0b0100, 0b0100},           // the only one allowed
      {4, 0b0100, 0b0100, 0b0100},           // only the current one: itself, by wrapping
      {4, 0b0000, 0b1111, 0b0000},           // no current processor: unchanged
      {-1, 0b0001, 0b1111, 0b0001},          // count unknown: unchanged
      {0, 0b0010, 0b1111, 0b0010},           // no processors: unchanged
      {4, 0b0001, 0b0000, 0b0001},           // nothing allowed: processor 0
      {4, 0b0010, 0b0000, 0b0001},           // nothing allowed: processor 0
      {32, 0x80000000, 0x80000001, 0b0001},  // nothing above 31: the wrap decides
      {32, 0x80000000, 0x80000000, 0x80000000},
      {4, 0b1010, 0b1111, 0b0100},               // several bits: the lowest is in use
      {4, 0b10000, 0b1111, 0b10000},             // only bit at or above the count: unchanged
      {4, 0b10010, 0b1111, 0b0100},              // lowest bit below the count counts
      {2, 0b0001, 0b0100, 0b0100},               // allowed bits above the count are picked
      {40, 0x40000000, 0x80000000, 0x80000000},  // count above 32 is bounded
  };
  for (const NextCpuCase& c : cases) {
    // A new object per case, since the processor count is fixed when it is built.
    AffinitySupport cpus(c.processors);
    EXPECT_EQ(cpus.NextCpu(c.current, c.allowed), c.want)
        << "processors " << c.processors << " current 0x" << std::hex << c.current << " allowed 0x"
        << c.allowed;
  }
}

TEST(GetProcessorCountTest, ReadsTheEnvironmentValueAndGivesMinusOneOtherwise) {
  struct Case {
    const char* label;
    std::optional<RegValue> value;  // nullopt: key without the value
    bool key = true;
    int want;
  };
  // Only a string made wholly of decimal digits is taken. An empty or partly numeric string gives
  // -1, and so does the same number stored as a DWORD.
  const Case cases[] = {
      {"four", RegValue::Sz("4"), true, 4},
      {"sixty-four", RegValue::Sz("64"), true, 64},
      {"no key", std::nullopt, false, -1},
      {"no value", std::nullopt, true, -1},
      {"empty", RegValue::Sz(""), true, -1},
      {"not a number", RegValue::Sz("four"), true, -1},
      {"trailing text", RegValue::Sz("4x"), true, -1},
      {"number as dword", RegValue::Dword(4), true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FakeRegistry reg;
    // The key is made apart from the value so that a missing key and a key without the value are
    // told apart.
    if (c.key) reg.CreateKey(Hive::kLocalMachine, platform::kEnvironmentKey);
    if (c.value) {
      reg.SetValue(Hive::kLocalMachine, platform::kEnvironmentKey, "NUMBER_OF_PROCESSORS",
                   *c.value);
    }
    EXPECT_EQ(GetProcessorCount(reg), c.want);
    EXPECT_EQ(AffinitySupport(reg).processor_count(), c.want);
  }
}

TEST(GetProcessorCountTest, EmulatedMachineAnswersItsOnlineProcessors) {
  testing::TempMachine machine;
  platform::SqliteRegistry reg(machine.machine());
  // A registry backed by a temporary emulated machine answers the host's online processor count.
  EXPECT_EQ(GetProcessorCount(reg), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
}

// A forked child with a few sleeping threads, killed and reaped when the test ends.
class ThreadedChild {
 public:
  static constexpr int kThreads = 4;
  ThreadedChild() {
    // In the child this branch never returns: kThreads - 1 detached threads and the main thread
    // all wait in pause until the child is killed. If fork fails, pid_ is -1 and the destructor
    // does nothing.
    pid_ = fork();
    if (pid_ == 0) {
      for (int i = 1; i < kThreads; ++i) {
        std::thread([] {
          for (;;) pause();
        }).detach();
      }
      for (;;) pause();
    }
  }
  ~ThreadedChild() {
    if (pid_ > 0) {
      // SIGKILL cannot be caught, so the pausing threads end. waitpid then reaps the child, so no
      // zombie is left.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::vector<pid_t> Threads() const {
    std::vector<pid_t> tids;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      tids.push_back(std::stoi(e.path().filename().string()));
    }
    return tids;
  }
  bool Ready() const {
    // Threads start after fork returns, so callers poll until all kThreads tasks exist. Checking
    // sooner could miss a thread created afterwards.
    return testing::WaitUntil([&] { return Threads().size() == kThreads; });
  }

 private:
  pid_t pid_ = -1;
};

using kavu::testing::MaskOf;

TEST(SetAffinityTest, PutsEveryThreadOnTheMask) {
  uint32_t own = MaskOf(0);
  if (own == 0) GTEST_SKIP() << "this process may run on no processor below 32";
  // Keeps only the highest set bit. For own = 0b0110, __builtin_clz gives 29 and 31 - 29 = 2, so
  // last = 0b0100.
  uint32_t last = uint32_t{1} << (31 - __builtin_clz(own));  // highest processor we may use
  ThreadedChild child;
  ASSERT_TRUE(child.Ready());
  ASSERT_TRUE(SetAffinity(child.pid(), last));
  for (pid_t tid : child.Threads()) EXPECT_EQ(MaskOf(tid), last) << "thread " << tid;

  if (own != last) {
    ASSERT_TRUE(SetAffinity(child.pid(), own));
    for (pid_t tid : child.Threads()) EXPECT_EQ(MaskOf(tid), own) << "thread " << tid;
  }
}

TEST(SetAffinityTest, FailsWithoutAUsableProcessorAndLeavesTheMask) {
  uint32_t own = MaskOf(0);
  ThreadedChild child;
  ASSERT_TRUE(child.Ready());
  // A known mask is set first so the later check can show that the refused calls changed nothing.
  ASSERT_TRUE(SetAffinity(child.pid(), own));
  EXPECT_FALSE(SetAffinity(child.pid(), 0));
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  // Only with fewer than 32 configured processors is there a bit naming a processor the machine
  // lacks; with 8 configured it is 1 << 8.
  if (configured > 0 && configured < 32) {
    // A processor the machine does not have.
    EXPECT_FALSE(SetAffinity(child.pid(), uint32_t{1} << configured));
  }
  for (pid_t tid : child.Threads()) EXPECT_EQ(MaskOf(tid), own);
  // The skip comes after the checks so the zero-mask refusal is still tested on large machines.
  if (configured >= 32) GTEST_SKIP() << "no missing processor below 32 to try";
}

TEST(SetAffinityTest, FailsForAProcessThatIsGone) {
  pid_t gone;
  {
    ThreadedChild child;
    // Leaving the scope kills and reaps the child, so this pid names no live process when the
    // calls below are made.
    gone = child.pid();
  }
  EXPECT_FALSE(SetAffinity(gone, 1));
  EXPECT_FALSE(SetProcessNice(gone, 5));
  // Pid 0 and -1 are refused rather than taken as the calling process or a group.
  EXPECT_FALSE(SetAffinity(0, 1));
  EXPECT_FALSE(SetAffinity(-1, 1));
}

TEST(SetProcessNiceTest, SetsEveryThread) {
  ThreadedChild child;
  ASSERT_TRUE(child.Ready());
  // Other users may only lower the priority of their processes.
  const std::vector<int> values =
      geteuid() == 0 ? std::vector<int>{10, 19, 0, -5, -20} : std::vector<int>{0, 10, 19};
  for (int nice : values) {
    ASSERT_TRUE(SetProcessNice(child.pid(), nice)) << nice;
    for (pid_t tid : child.Threads()) {
      // getpriority can return -1 as a real value, so errno is cleared before the call.
      errno = 0;
      // With PRIO_PROCESS a thread id addresses that single thread on Linux, so each thread's
      // value is checked on its own.
      EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), nice) << "thread " << tid;
    }
  }
}

}  // namespace
}  // namespace kavu
