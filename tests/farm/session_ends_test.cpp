// Sessions of a real terminal server, logged on through the logon library with its reporting
// thread, ended every way a session ends, several times each: no process of the machine may
// crash on the way (the Winlogon hosts above all, which exit while that thread still runs), and
// each end goes as it should (a reconnection at another size shows and reports the program).
#include "tests/farm/session_ends.h"

#include <gtest/gtest.h>

#include "platform/desktop/child_process.h"

namespace kavu::testing {
namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Each kind of end several times: a crash in a few ends is enough to show.
constexpr int kRounds = 4;

class SessionEndsTest : public ::testing::TestWithParam<SessionEnd> {};

TEST_P(SessionEndsTest, EndsAsItShouldAndNoProcessCrashes) {
  if (platform::FindProgram("Xvfb").empty() || platform::FindProgram("openbox").empty())
    GTEST_SKIP() << "Xvfb or openbox is not installed";
  const SessionEnd end = GetParam();
  SessionEnds sessions(end == SessionEnd::kXpProgramEnds);
  ASSERT_TRUE(sessions.StartServer()) << ReadFileText(sessions.output());
  for (int round = 0; round < kRounds; ++round) {
    const std::string failure = sessions.Run(end);
    EXPECT_EQ(failure, "") << SessionEndName(end) << ", round " << round + 1 << "\n"
                           << ReadFileText(sessions.output());
    // What a failed end left goes before the next one; the crash check still comes.
    if (!failure.empty()) sessions.StopServer();
  }
  EXPECT_EQ(sessions.StopServer(), 0);
  bool kernel_log_read = false;
  const std::vector<std::string> crashes = sessions.Crashes(&kernel_log_read);
  EXPECT_TRUE(crashes.empty()) << Joined(crashes);
  // The kernel's lines are matched by the pids seen: the sample saw the hosts (a short one may
  // slip between two samples).
  EXPECT_GT(sessions.Seen()["kavu-winlogon"], 0);
  if (!kernel_log_read)
    std::printf("the kernel's log cannot be read: only the output is checked\n");
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SessionEndsTest,
                         ::testing::Values(SessionEnd::kProgramEnds, SessionEnd::kClientLogsOff,
                                           SessionEnd::kTakeover,
                                           SessionEnd::kReconnectAtAnotherSize,
                                           SessionEnd::kServiceStop, SessionEnd::kXpProgramEnds),
                         [](const ::testing::TestParamInfo<SessionEnd>& info) {
                           switch (info.param) {
                             case SessionEnd::kProgramEnds:
                               return "ProgramEnds";
                             case SessionEnd::kClientLogsOff:
                               return "ClientLogsOff";
                             case SessionEnd::kTakeover:
                               return "Takeover";
                             case SessionEnd::kReconnectAtAnotherSize:
                               return "ReconnectionAtAnotherSize";
                             case SessionEnd::kServiceStop:
                               return "ServiceStop";
                             case SessionEnd::kXpProgramEnds:
                               return "XpPath";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace kavu::testing
