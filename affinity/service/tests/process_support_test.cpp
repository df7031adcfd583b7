/*
 * Exercises ProcessSupport on an emulated machine whose registry serves performance data, with
 * real child processes. Reader sets up the machine with a chosen OS version, installs performance
 * data and builds the tracker's context the way the service does. Tests take snapshots repeatedly
 * until a started child shows up, because a single reading may not hold it yet. Separate tests
 * cover versions before and from 5, a reader that lacks the Process object, and a snapshot with no
 * reset.
 */
#include "affinity/service/process_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/eventlog/event_log.h"
#include "platform/perfdata/perf_data_block.h"
#include "platform/perfdata/performance_data.h"
#include "platform/registry/registry_sqlite.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::nostrel {
namespace {

using kavu::testing::ChildProcess;
using kavu::testing::ProgramPath;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An emulated machine whose registry answers performance data, and a tracker reading it.
struct Reader {
  // The default version 5.2 is at least 5, so the creating-process counter is looked up by name.
  explicit Reader(const std::string& os_version = "5.2")
      : machine(Config(os_version)), registry(machine.machine()) {
    platform::InstallPerformanceData(registry, machine.machine());
    shared::PerformanceDataContext context;
    context.registry = &registry;
    context.event_log = &events;
    context.os_major_version = machine.machine().OsMajor();
    // The context points at the registry and events members; the tracker is declared last, so it
    // is destroyed before them.
    tracker = std::make_unique<ProcessSupport>(context);
  }
  static platform::MachineConfig Config(const std::string& os_version) {
    platform::MachineConfig config = kavu::testing::TempMachine::DefaultConfig();
    config.os_version = os_version;
    return config;
  }
  // Starts a threadholder child with two threads in the emulated machine's root environment.
  std::unique_ptr<ChildProcess> Start() {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{ProgramPath("threadholder").string(), "2"},
        std::vector<std::string>{machine.machine().RootEnvironmentEntry()});
  }
  // Position of the process in the last snapshot; -1 when absent.
  int Find(pid_t pid) const {
    // Looks the process up by its numeric id in the table, not by its name.
    const auto& table = tracker->lists().Table;
    for (size_t i = 0; i < table.size(); ++i) {
      if (table[i].ProcessId == pid) return static_cast<int>(i);
    }
    return -1;
  }

  kavu::testing::TempMachine machine;
  platform::SqliteRegistry registry;
  kavu::testing::FakeEventLog events;
  std::unique_ptr<ProcessSupport> tracker;
};

TEST(ProcessSupportTest, SnapshotsListTheMachinesProcessesAndTheNewOnes) {
  Reader r;
  auto first = r.Start();
  ASSERT_TRUE(r.tracker->ResetProcessTracker());
  // Snapshots repeat until the child appears in one.
  ASSERT_TRUE(kavu::testing::WaitUntil([&] {
    r.tracker->TakeProcessSnapshot();
    return r.Find(first->pid()) >= 0;
  }));
  // A reference to the tracker's own lists, so later snapshots show through it.
  const ProcessLists& lists = r.tracker->lists();
  int at = r.Find(first->pid());
  EXPECT_EQ(lists.Names[at], "THREADHOLDER.EXE");
  EXPECT_EQ(lists.Pids[at], std::to_string(first->pid()));
  // The creating process is this test process, which started the child.
  EXPECT_EQ(lists.Table[at].ParentProcessId, getpid());
  EXPECT_EQ(lists.Count(), static_cast<int>(lists.Names.size()));

  // A snapshot with no process started since the last one finds nothing new.
  r.tracker->TakeProcessSnapshot();
  EXPECT_THAT(lists.NewPids, IsEmpty());

  auto second = r.Start();
  ASSERT_TRUE(kavu::testing::WaitUntil([&] {
    r.tracker->TakeProcessSnapshot();
    return r.Find(second->pid()) >= 0;
  }));
  // The first child is already known, so only the second is new.
  EXPECT_THAT(lists.NewPids, ElementsAre(std::to_string(second->pid())));
  EXPECT_THAT(lists.NewNames, ElementsAre("THREADHOLDER.EXE"));

  first->Stop();
  r.tracker->TakeProcessSnapshot();
  // A process that ended is absent from the next snapshot and is not listed as new.
  EXPECT_EQ(r.Find(first->pid()), -1);
  EXPECT_THAT(lists.NewPids, IsEmpty());

  // A reset forgets the ids: everything is new again.
  ASSERT_TRUE(r.tracker->ResetProcessTracker());
  // After the reset, the new lists equal the full lists.
  r.tracker->TakeProcessSnapshot();
  EXPECT_THAT(lists.NewPids, Contains(std::to_string(second->pid())));
  EXPECT_EQ(lists.NewPids.size(), lists.Pids.size());
}

TEST(ProcessSupportTest, CounterLookupWorksForEveryVersionFromFiveUp) {
  struct Case {
    const char* version;
    bool parent_is_creator;  // before 5 the creating process counter is the id itself
  };
  // For 4.0 the creating counter is the id counter, so the expected parent is the child itself.
  for (const Case& c : {Case{"4.0", false}, Case{"5.0", true}, Case{"5.2", true}, Case{"6.1", true},
                        Case{"10.0", true}}) {
    SCOPED_TRACE(c.version);
    Reader r(c.version);
    auto child = r.Start();
    ASSERT_TRUE(r.tracker->ResetProcessTracker());
    ASSERT_TRUE(kavu::testing::WaitUntil([&] {
      r.tracker->TakeProcessSnapshot();
      return r.Find(child->pid()) >= 0;
    }));
    const ProcessEntry& e = r.tracker->lists().Table[r.Find(child->pid())];
    EXPECT_EQ(e.ParentProcessId, c.parent_is_creator ? getpid() : child->pid());
  }
}

TEST(ProcessSupportTest, WithoutTheProcessObjectResetFailsAndSnapshotsThrow) {
  Reader r;
  // Every query is answered with a block built from an empty sample, so the lookup cannot find the
  // Process object.
  r.registry.SetPerformanceDataProvider([](std::string_view, std::vector<uint8_t>* out) {
    platform::perf::MachineSample empty;
    *out = platform::perf::BuildPerformanceDataBlock("238", empty, "TS1",
                                                     platform::perf::CurrentBlockTimes());
    return platform::kErrorSuccess;
  });
  EXPECT_FALSE(r.tracker->ResetProcessTracker());
  // The failed reset released the reader, so a snapshot throws.
  EXPECT_THROW(r.tracker->TakeProcessSnapshot(), std::exception);
  EXPECT_THAT(r.tracker->lists().Names, IsEmpty());
}

TEST(ProcessSupportTest, SnapshotBeforeResetThrows) {
  Reader r;
  // No reset has been made, so there is no reader yet.
  EXPECT_THROW(r.tracker->TakeProcessSnapshot(), std::exception);
}

}  // namespace
}  // namespace kavu::nostrel
