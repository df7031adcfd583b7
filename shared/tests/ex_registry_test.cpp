/*
 * Tests the retrying registry wrapper against a fake registry, event log and clock, so each pause
 * and report can be counted without real waiting. The fixture seeds one key with a three-string
 * list, a plain string and an empty list. Read opens a fresh wrapper read-only on that key and
 * reads one value into a list that starts non-empty. FailNext and the throwing hook further down
 * steer the fake's query results to drive the retry path: 100 ms pauses between attempts, one
 * report when a retry finally succeeds, and after twenty retries a report plus an exception
 * carrying the error code.
 */
#include "shared/ex_registry.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/fake_registry.h"

namespace kavu::shared {
namespace {

using platform::Hive;
using platform::RegValue;
using std::chrono::milliseconds;

constexpr char kKey[] = "Software\\Test\\009";

class ExRegistryTest : public ::testing::Test {
 protected:
  ExRegistryTest() {
    reg_.CreateKey(Hive::kLocalMachine, kKey);
    reg_.SetValue(Hive::kLocalMachine, kKey, "Counter", RegValue::MultiSz({"1", "20", "230"}));
    reg_.SetValue(Hive::kLocalMachine, kKey, "Plain", RegValue::Sz("text"));
    // An empty MULTI_SZ holds only its terminator and must read back as zero strings.
    reg_.SetValue(Hive::kLocalMachine, kKey, "Empty", RegValue::MultiSz({}));
  }

  std::vector<std::string> Read(std::string_view name) {
    // Each call builds its own wrapper over the fixture's fake registry, log and clock, whose
    // records the tests then inspect.
    TExRegistry r(reg_, Hive::kLocalMachine, &log_, clock_);
    EXPECT_TRUE(r.OpenKeyReadOnly(kKey));
    // Seeded so that a successful read is seen to replace the list rather than append to it. The
    // result of ReadStrings is ignored; only the list is returned.
    std::vector<std::string> list = {"stale"};
    r.ReadStrings(name, &list);
    return list;
  }

  // Makes the next `n` queries answer `code`.
  void FailNext(int n, platform::RegResult code) {
    // The counter is shared so that every copy of the lambda counts down the same value. Once it
    // reaches zero the hook returns nullopt and the fake answers normally. Example: FailNext(2,
    // ...) fails queries one and two, and the third succeeds.
    auto left = std::make_shared<int>(n);
    reg_.query_hook = [left, code](Hive, std::string_view,
                                   std::string_view) -> std::optional<platform::RegResult> {
      if (*left == 0) return std::nullopt;
      --*left;
      return code;
    };
  }

  testing::FakeRegistry reg_;
  testing::FakeEventLog log_;
  testing::FakeClock clock_;
};

TEST_F(ExRegistryTest, ReadsStringsWithoutPauseOrReport) {
  EXPECT_EQ(Read("Counter"), (std::vector<std::string>{"1", "20", "230"}));
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ExRegistryTest, TerminatorOnlyGivesEmptyList) { EXPECT_TRUE(Read("Empty").empty()); }

TEST_F(ExRegistryTest, TwoFailuresThenSuccessPauseTwiceAndReportOnce) {
  // Two failing queries and then a success: the wrapper pauses 100 ms before each of the two
  // retries and reports once, naming 2 retries.
  FailNext(2, platform::kErrorNotReady);
  EXPECT_EQ(Read("Counter").size(), 3u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{milliseconds(100), milliseconds(100)}));
  ASSERT_EQ(log_.entries().size(), 1u);
  const platform::EventEntry e = log_.entries()[0];
  EXPECT_EQ(e.source, "TESSARD");
  EXPECT_EQ(e.type, platform::EventType::kError);
  EXPECT_EQ(e.category, 0);
  EXPECT_EQ(e.id, 0u);
  EXPECT_EQ(e.strings, (std::vector<std::string>{
                           "TESSARD",
                           "The system appears to be busy.  Registry access succeeded after 2 "
                           "retries."}));
}

// No attempt finds the value, so the wrapper pauses twenty times, reports that it gave up and
// throws with the last code. The message puts the system text for code 2 before the text of the
// operation.
TEST_F(ExRegistryTest, MissingValueRetriesTwentyTimesThenThrowsWithCode) {
  try {
    Read("Missing");
    FAIL() << "no exception";
  } catch (const EExRegistryException& e) {
    EXPECT_EQ(e.ErrorCode(), 2u);
    EXPECT_STREQ(e.what(),
                 "Error 2 : The system cannot find the file specified.\r\n:Unable read MULTI_SZ "
                 "value");
  }
  EXPECT_EQ(clock_.sleeps().size(), 20u);
  EXPECT_EQ(log_.Texts(), (std::vector<std::string>{"TESSARD|Registry access failed even after 20 "
                                                    "retries. The system is extremely busy"}));
}

TEST_F(ExRegistryTest, CodeWithoutSystemTextHasBareErrorText) {
  // 100 failures is more than the retry limit, so every attempt fails. Code 9999 has no system
  // message, so the operation text follows the code directly with no " : message" part.
  FailNext(100, 9999);
  try {
    Read("Counter");
    FAIL() << "no exception";
  } catch (const EExRegistryException& e) {
    EXPECT_EQ(e.ErrorCode(), 9999u);
    EXPECT_STREQ(e.what(), "Error 9999:Unable read MULTI_SZ value");
  }
}

// A value of the wrong type raises the plain ERegistryException with no pause or report. The
// retrying type is caught first so that a throw of that type fails the test.
TEST_F(ExRegistryTest, WrongTypeFailsWithoutRetry) {
  try {
    Read("Plain");
    FAIL() << "no exception";
  } catch (const EExRegistryException&) {
    FAIL() << "wrong exception";
  } catch (const ERegistryException& e) {
    EXPECT_STREQ(e.what(), "String list expected");
  }
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_TRUE(log_.entries().empty());
}

// For the first two queries the hook throws instead of returning a code. The wrapper logs each
// throw with its text, treats it as not ready and retries, and the third query succeeds. The first
// report names the initial call, the second names the retry, and the usual success report follows.
TEST_F(ExRegistryTest, FaultingCallIsReportedAndRetriedAsNotReady) {
  auto faults = std::make_shared<int>(2);
  reg_.query_hook = [faults](Hive, std::string_view,
                             std::string_view) -> std::optional<platform::RegResult> {
    if (*faults == 0) return std::nullopt;
    --*faults;
    throw std::runtime_error("bad pointer");
  };
  EXPECT_EQ(Read("Counter").size(), 3u);
  EXPECT_EQ(log_.Texts(),
            (std::vector<std::string>{
                "TESSARD|Error bad pointer returned in Registry routine during READSTRINGS.  "
                "Flagging NOT_READY to force retry",
                "TESSARD|Error bad pointer returned in Registry routine during retry of "
                "READSTRINGS.  Flagging NOT_READY to force another retry",
                "TESSARD|The system appears to be busy.  Registry access succeeded after 2 "
                "retries."}));
}

// Opening a missing key fails, yet a read through the unopened wrapper is still retried the full
// twenty times before it throws.
TEST_F(ExRegistryTest, UnopenedKeyFailsAfterRetries) {
  TExRegistry r(reg_, Hive::kLocalMachine, &log_, clock_);
  EXPECT_FALSE(r.OpenKeyReadOnly("Software\\Nowhere"));
  std::vector<std::string> list;
  EXPECT_THROW(r.ReadStrings("Counter", &list), EExRegistryException);
  EXPECT_EQ(clock_.sleeps().size(), 20u);
}

// A null log is accepted and writes nothing. With a log, the text is stored unchanged, leading
// spaces included, and Texts shows it in the fake's source|text form.
TEST(ReportComponentErrorTest, NoLogWritesNothingAndDoesNotFail) {
  ReportComponentError(nullptr, "text");
  testing::FakeEventLog log;
  ReportComponentError(&log, "  -  text");
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"TESSARD|  -  text"});
}

}  // namespace
}  // namespace kavu::shared
