/*
 * Tests RepeatLimitedLog. It groups lines into kinds with KindOf, which replaces each run of
 * digits with #. Within a window it passes only the first line of each kind to the sink and counts
 * the rest. A summary line goes out when the window ends or the log is destroyed. Written collects
 * the sink's lines under a mutex, because summaries arrive while the test thread is only sleeping
 * or polling.
 */
#include "platform/base/repeat_limited_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;

class Written {
 public:
  RepeatLimitedLog::Write Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(RepeatLimitedLogTest, KindsDifferOnlyInTheirNumbers) {
  EXPECT_EQ(RepeatLimitedLog::KindOf("connection from 127.0.0.1:4711 closed"),
            "connection from #.#.#.#:# closed");
  EXPECT_EQ(RepeatLimitedLog::KindOf("7 lines"), "# lines");
  // Only digits are folded: text that differs in letters stays a different kind.
  EXPECT_NE(RepeatLimitedLog::KindOf("session 1 of alice"),
            RepeatLimitedLog::KindOf("session 1 of bob"));
}

TEST(RepeatLimitedLogTest, WritesAKindOnceAWindowAndCountsTheRest) {
  Written written;
  {
    // A window long enough that the burst below surely falls into it.
    RepeatLimitedLog log(written.Sink(), 3s);
    // The 500 lines use 200 addresses but share the kind "connection from 10.0.0.#", so only the
    // first is written and 499 are counted for the summary.
    for (int i = 0; i < 500; ++i) log.Line("connection from 10.0.0." + std::to_string(i % 200));
    log.Line("session 1 of alice logged off");
    EXPECT_EQ(written.lines(), (std::vector<std::string>{"connection from 10.0.0.0",
                                                         "session 1 of alice logged off"}));
  }
  // The counts still open go out when the log goes.
  EXPECT_EQ(written.lines(),
            (std::vector<std::string>{"connection from 10.0.0.0", "session 1 of alice logged off",
                                      "connection from 10.0.0.0 (499 more in the last second)"}));
}

TEST(RepeatLimitedLogTest, CountsComeWhenTheWindowEndsAndAQuietKindIsWrittenAgain) {
  Written written;
  RepeatLimitedLog log(written.Sink(), 1s);
  log.Line("refused 1");
  log.Line("refused 2");
  log.Line("refused 3");
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Polls for up to 10 seconds until the window-end summary appears as the second line.
  while (written.lines().size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(written.lines(),
            (std::vector<std::string>{"refused 1", "refused 1 (2 more in the last second)"}));
  // A whole window without the kind ends its count: its next line is written as it is.
  std::this_thread::sleep_for(2500ms);
  log.Line("refused 4");
  EXPECT_EQ(written.lines().back(), "refused 4");
}

TEST(RepeatLimitedLogTest, ManyKindsAtOnceAreCountedTogether) {
  Written written;
  {
    RepeatLimitedLog log(written.Sink(), 3s);
    // Texts that differ in more than numbers, as a client's random names would.
    for (size_t i = 0; i < RepeatLimitedLog::kMaxKinds + 40; ++i) {
      log.Line("logon of user" + std::string(1, static_cast<char>('a' + i % 26)) +
               std::string(i / 26 + 1, 'x') + " refused");
    }
    // Only kMaxKinds kinds get their first line written; the 40 beyond them are counted together
    // and summarised as "other kinds" when the log is destroyed.
    EXPECT_EQ(written.lines().size(), RepeatLimitedLog::kMaxKinds);
  }
  EXPECT_EQ(written.lines().back(), "lines of other kinds (40 more in the last second)");
}

}  // namespace
}  // namespace kavu::platform
