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

  lists.Replace({"A.EXE", "B.EXE"}, {{0, 10}, {10, 11}});
  EXPECT_THAT(lists.NewNames, IsEmpty());

  // 11 ends and a new process reuses its id: not new. 12 is.
  lists.Replace({"A.EXE", "C.EXE", "D.EXE"}, {{0, 10}, {10, 11}, {10, 12}});
  EXPECT_THAT(lists.NewNames, ElementsAre("D.EXE"));
  EXPECT_THAT(lists.NewPids, ElementsAre("12"));
  EXPECT_THAT(lists.Names, ElementsAre("A.EXE", "C.EXE", "D.EXE"));
  EXPECT_THAT(lists.Pids, ElementsAre("10", "11", "12"));
  EXPECT_EQ(lists.Count(), 3);

  lists.Clear();
  lists.Replace({"A.EXE"}, {{0, 10}});
  EXPECT_THAT(lists.NewPids, ElementsAre("10"));
}

}  // namespace
}  // namespace kavu::nostrel
