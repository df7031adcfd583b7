#include "platform/accounts/logon_pace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/accounts/record_file.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LogonPaceTest : public ::testing::Test {
 protected:
  LogonPace Pace(LogonPaceRule rule = {}) { return LogonPace(file_, clock_, rule); }

  // One failed try, checked at once.
  void Fail(const std::string& address, const std::string& account) {
    LogonPace pace = Pace();
    LogonPace::Try t = pace.Begin(address, account);
    pace.Wait(t);
    pace.End(t, true);
  }

  // How long a try would wait now; the try then succeeds.
  Clock::Duration WaitOf(const std::string& address, const std::string& account) {
    LogonPace pace = Pace();
    LogonPace::Try t = pace.Begin(address, account);
    pace.End(t, false);
    EXPECT_EQ(t.paced, t.start > clock_.Now());
    return std::chrono::duration_cast<Clock::Duration>(t.start - clock_.Now());
  }

  testing::TempDir dir_;
  fs::path file_ = dir_.path() / "accounts" / "logon-pace";
  testing::FakeClock clock_;
};

TEST_F(LogonPaceTest, FiveFailuresPaceTheGuessersTriesAndNotTheOthersOfItsAddress) {
  using Tries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* label;
    Tries failures;
    std::string address, account;
    Clock::Duration want;
  };
  const Tries many_accounts = {{"10.0.0.1", "u1"},
                               {"10.0.0.1", "u2"},
                               {"10.0.0.1", "u3"},
                               {"10.0.0.1", "u4"},
                               {"10.0.0.1", "u5"}};
  const Tries alice_from_one = {{"10.0.0.1", "alice"},
                                {"10.0.0.1", "Alice"},
                                {"10.0.0.1", "ALICE"},
                                {"10.0.0.1", "alice"},
                                {"10.0.0.1", "alice"}};
  const Tries alice_from_many = {{"10.0.0.1", "alice"},
                                 {"10.0.0.2", "Alice"},
                                 {"10.0.0.3", "ALICE"},
                                 {"10.0.0.4", "alice"},
                                 {"10.0.0.5", "alice"}};
  Tries and_bob = alice_from_many;
  and_bob.emplace_back("10.0.0.8", "bob");
  const Tries four(alice_from_one.begin(), alice_from_one.end() - 1);
  const Case cases[] = {
      {"the pair again, in another case", alice_from_one, "10.0.0.1", "aLiCe", 10s},
      {"another account from the guesser's address", alice_from_one, "10.0.0.1", "bob", 0s},
      {"the account from an address that has not failed", alice_from_one, "10.0.0.9", "alice", 0s},
      {"an address that failed for many accounts, for another", many_accounts, "10.0.0.1", "u6",
       0s},
      {"the account from one of the addresses that failed", alice_from_many, "10.0.0.3", "alice",
       10s},
      {"the account from an address that failed for another account", and_bob, "10.0.0.8", "alice",
       10s},
      {"the account from a new address", alice_from_many, "10.0.0.9", "alice", 0s},
      {"another account from those addresses", alice_from_many, "10.0.0.2", "bob", 0s},
      {"four failures", four, "10.0.0.1", "alice", 0s},
  };
  for (const Case& c : cases) {
    fs::remove(file_);
    for (const auto& [address, account] : c.failures) {
      Fail(address, account);
      clock_.Advance(1s);
    }
    EXPECT_EQ(WaitOf(c.address, c.account), c.want) << c.label;
  }
}

TEST_F(LogonPaceTest, FailuresLeaveTheWindowFiveMinutesAfterTheirTry) {
  for (int i = 0; i < 5; ++i) {
    if (i > 0) clock_.Advance(1s);
    Fail("10.0.0.1", "alice");
  }
  // Failures at 0 to 4 s: at 299.5 s all five are within the window.
  clock_.Advance(295500ms);
  EXPECT_EQ(WaitOf("10.0.0.1", "alice"), 10s);
  // At 300.5 s the first has left it: four remain, and the try goes at once.
  clock_.Advance(1s);
  EXPECT_EQ(WaitOf("10.0.0.1", "alice"), 0s);
  // Its failure makes five again: the next try starts 10 s after the one paced at 299.5 s.
  Fail("10.0.0.1", "alice");
  EXPECT_EQ(WaitOf("10.0.0.1", "alice"), 19s);
  // Once every failure is older than the window, nothing is paced.
  clock_.Advance(5min);
  EXPECT_EQ(WaitOf("10.0.0.1", "alice"), 0s);
}

TEST_F(LogonPaceTest, TriesAreSpacedNotRefusedAndGuessingAnAccountStaysBounded) {
  for (int i = 0; i < 5; ++i) Fail("10.0.0.1", "alice");
  // Three guesses at once from that address: each starts 10 s after the one before.
  LogonPace pace = Pace();
  std::vector<LogonPace::Try> tries;
  for (int i = 0; i < 3; ++i) tries.push_back(pace.Begin("10.0.0.1", "alice"));
  const Clock::TimePoint now = clock_.Now();
  for (size_t i = 0; i < tries.size(); ++i) {
    EXPECT_TRUE(tries[i].paced);
    EXPECT_EQ(tries[i].start - now, (i + 1) * 10s) << i;
  }
  // Meanwhile another account's right password from that address, and the guessed account's
  // from another, are checked at once.
  LogonPace::Try bob = pace.Begin("10.0.0.1", "bob");
  LogonPace::Try alice = pace.Begin("10.7.0.1", "alice");
  EXPECT_FALSE(bob.paced);
  EXPECT_FALSE(alice.paced);
  pace.End(bob, false);
  pace.End(alice, false);
  for (const LogonPace::Try& t : tries) pace.Wait(t);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{10s, 10s, 10s}));
  for (const LogonPace::Try& t : tries) pace.End(t, true);

  // However many queue up, none waits longer than the longest wait.
  for (int i = 0; i < 12; ++i) {
    LogonPace::Try t = pace.Begin("10.0.0.1", "alice");
    EXPECT_LE(t.start - clock_.Now(), LogonPaceRule{}.longest_wait) << i;
  }

  // Guesses of one account from ever new addresses, all at once: at most one of them starts in
  // each 10 s (and the account's own user, from a new address too, within the longest wait).
  for (int i = 0; i < 5; ++i) Fail("10.1.0." + std::to_string(i), "carol");
  std::vector<Clock::Duration> starts;
  for (int i = 0; i < 20; ++i) {
    LogonPace::Try t = pace.Begin("10.2." + std::to_string(i) + ".1", "carol");
    starts.push_back(std::chrono::duration_cast<Clock::Duration>(t.start - clock_.Now()));
  }
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(starts[i], i * 10s) << i;
  for (size_t i = 6; i < starts.size(); ++i) EXPECT_EQ(starts[i], 60s) << i;
  LogonPace::Try user = pace.Begin("10.3.0.1", "carol");
  EXPECT_EQ(user.start - clock_.Now(), LogonPaceRule{}.longest_wait);
  // From addresses that failed, the guesses have their own queue, as bounded.
  LogonPace::Try again = pace.Begin("10.1.0.1", "carol");
  EXPECT_EQ(again.start - clock_.Now(), 10s);
}

TEST_F(LogonPaceTest, EveryProcessOfTheMachineSharesTheRecordAndItStaysBounded) {
  // Another process's failures pace this one's tries.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 5; ++i) Fail("10.0.0.1", "alice");
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(WaitOf("10.0.0.1", "alice"), 10s);

  // A damaged record counts for nothing, and is replaced.
  {
    std::ofstream out(file_);
    out << "garbage\n\t\t\nA:10.0.0.1\tnot a number\tx\n";
  }
  EXPECT_EQ(WaitOf("10.0.0.1", "alice"), 0s);

  // Many addresses: the record keeps its bound, and the account under attack stays paced.
  LogonPaceRule rule;
  rule.max_keys = 40;
  for (int i = 0; i < 120; ++i) {
    LogonPace pace = Pace(rule);
    LogonPace::Try t =
        pace.Begin("10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250), "dave");
    pace.End(t, true);
  }
  std::optional<std::vector<Record>> records = ReadRecords(file_);
  ASSERT_TRUE(records);
  EXPECT_LE(records->size(), rule.max_keys);
  EXPECT_EQ(WaitOf("10.3.0.119", "dave"), 10s);
}

}  // namespace
}  // namespace kavu::platform
