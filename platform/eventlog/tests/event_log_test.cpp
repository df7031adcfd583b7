/*
 * Tests FileEventLog against a temporary machine. One test writes entries whose strings hold
 * newlines, tabs and backslashes, then reads them back field by field through ReadAll. The other
 * forks four processes that each write 200 entries at the same time, then checks that the log
 * holds exactly 800 entries and that each one is whole.
 */
#include "platform/eventlog/event_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

TEST(EventLogTest, EntriesRoundTripWithAwkwardText) {
  testing::TempMachine tm;
  FileEventLog log(tm.machine());
  // The second string mixes a newline, a tab and a backslash, yet each entry is stored as one
  // line, so the round trip must bring these characters back unchanged.
  EventEntry e{"TESSARD", EventType::kError, 0, 0, {"TESSARD", "line one\nline\ttwo \\ end"}};
  ASSERT_TRUE(log.Write(e));
  ASSERT_TRUE(log.Write({"OSTRUM", EventType::kInformation, 0, 7, {"started"}}));
  auto entries = FileEventLog::ReadAll(tm.machine());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "TESSARD");
  EXPECT_EQ(entries[0].type, EventType::kError);
  EXPECT_EQ(entries[0].strings, e.strings);
  EXPECT_EQ(entries[1].id, 7u);
  EXPECT_EQ(entries[1].Text(), "started");
  // The test never sets time itself; the log fills it in when it writes the entry.
  EXPECT_FALSE(entries[1].time.empty());
}

TEST(EventLogTest, ProcessesAppendWholeLines) {
  testing::TempMachine tm;
  constexpr int kChildren = 4, kEach = 200;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      FileEventLog log(tm.machine());
      for (int i = 0; i < kEach; ++i)
        log.Write({"SRC" + std::to_string(c),
                   EventType::kWarning,
                   0,
                   static_cast<uint32_t>(i),
                   {std::string(300, static_cast<char>('a' + c))}});
      // _exit skips the child's copy of the test framework's exit handling, so only the parent
      // reports results.
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  auto entries = FileEventLog::ReadAll(tm.machine());
  ASSERT_EQ(entries.size(), static_cast<size_t>(kChildren * kEach));
  for (const auto& e : entries) {
    ASSERT_EQ(e.strings.size(), 1u);
    // Source "SRCc" ends in the digit c, and 'a' plus that digit is the letter child c filled its
    // string with (SRC2 gives 'c'). A torn or mixed line would fail here or change the count.
    EXPECT_EQ(e.strings[0], std::string(300, e.source.back() - '0' + 'a'));
  }
}

}  // namespace
}  // namespace kavu::platform
