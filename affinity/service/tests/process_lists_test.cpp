/*
 * Checks that ProcessLists decides newness by id across successive Replace calls and after Clear,
 * and checks the names SnapshotName gives to system ids and to names without a dot.
 */
#include "affinity/service/process_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavu::nostrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ProcessListsTest, NewProcessesAreThoseWhoseIdsTheLastSnapshotLacked) {
  ProcessLists lists;
  lists.Replace({"A.EXE", "B.EXE"}, {{0, 10}, {10, 11}});
  EXPECT_THAT(lists.NewPids, ElementsAre("10", "11"));  // everything is new at first

  // The same ids again, so nothing is new.
  lists.Replace({"A.EXE", "B.EXE"}, {{0, 10}, {10, 11}});
  EXPECT_THAT(lists.NewNames, IsEmpty());

  // 11 ends and a new process reuses its id: not new. 12 is.
  lists.Replace({"A.EXE", "C.EXE", "D.EXE"}, {{0, 10}, {10, 11}, {10, 12}});
  EXPECT_THAT(lists.NewNames, ElementsAre("D.EXE"));
  EXPECT_THAT(lists.NewPids, ElementsAre("12"));
  EXPECT_THAT(lists.Names, ElementsAre("A.EXE", "C.EXE", "D.EXE"));
  EXPECT_THAT(lists.Pids, ElementsAre("10", "11", "12"));
  EXPECT_EQ(lists.Count(), 3);

  // Clear forgets the previous ids, so id 10 is new once more.
  lists.Clear();
  lists.Replace({"A.EXE"}, {{0, 10}});
  EXPECT_THAT(lists.NewPids, ElementsAre("10"));
}

TEST(SnapshotNameTest, AddsExeAndNamesTheSystemsProcesses) {
  // Id 4 is not one of the system ids 0, 2 and 8, so "System" only gains ".EXE"; a name with any
  // dot is kept as it is.
  const std::tuple<const char*, int32_t, const char*> cases[] = {
      {"NOTEPAD", 100, "NOTEPAD.EXE"}, {"setup.new", 100, "setup.new"},
      {"a.b.c", 100, "a.b.c"},         {"Idle", 0, "System Idle Process"},
      {"System", 2, "System Process"}, {"System", 8, "System Process"},
      {"System", 4, "System.EXE"},
  };
  for (const auto& [name, pid, want] : cases) EXPECT_EQ(SnapshotName(name, pid), want) << name;
}

}  // namespace
}  // namespace kavu::nostrel
