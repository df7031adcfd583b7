/*
 * Checks how TPerformanceDataResult turns counters into values. Each test queues blocks built by
 * BuildBlock in a BlockRegistry, which hands them out in order. Initialize reads the first as the
 * current snapshot and TakeSnapshot reads the second, so rate-like counters come from the
 * difference between the two. A result is pointed at its TPerformanceData with SetParent and at a
 * counter and instance by index. GetValue computes by counter type, keeps count, sum, minimum and
 * maximum of what it returned, and reports failures to the fake event log.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "shared/cmp_performance_data.h"
#include "shared/tests/perf_test_support.h"
#include "tests/support/fake_clock.h"

namespace kavu::shared {
namespace {

using test::BlockRegistry;
using test::BuildBlock;
using test::TestBlock;
using test::TestCounter;
using test::TestObject;
namespace perf = platform::perf;

// Counter type words are built from the perf flag groups: size, type, number format, counter kind,
// timer base, delta and display.
constexpr uint32_t kHex32 = perf::kSizeDword | perf::kTypeNumber | perf::kNumberHex;
constexpr uint32_t kHex64 = perf::kSizeLarge | perf::kTypeNumber | perf::kNumberHex;
constexpr uint32_t kDec1000 = perf::kSizeDword | perf::kTypeNumber | perf::kNumberDec1000;
constexpr uint32_t kZero = perf::kSizeDword | perf::kTypeZero;
constexpr uint32_t kRawFraction =
    perf::kSizeDword | perf::kTypeCounter | perf::kCounterFraction | perf::kDisplayPercent;
constexpr uint32_t kRawBase =
    perf::kSizeDword | perf::kTypeCounter | perf::kCounterBase | perf::kDisplayNoShow;
// The two delta flags make both the fraction and its base be taken as differences between the two
// readings.
constexpr uint32_t kSampleFraction = kRawFraction | perf::kDeltaCounter | perf::kDeltaBase;
constexpr uint32_t kElapsed = perf::kSizeLarge | perf::kTypeCounter | perf::kCounterElapsed |
                              perf::kObjectTimer | perf::kDisplaySeconds;
constexpr uint32_t kInverse100Ns = perf::k100NsecTimer | perf::kInverseCounter;
constexpr uint32_t kQueueLen = perf::kSizeDword | perf::kTypeCounter | perf::kCounterQueuelen |
                               perf::kTimerTick | perf::kDeltaCounter;
constexpr uint32_t kObjectRate = perf::kSizeDword | perf::kTypeCounter | perf::kCounterRate |
                                 perf::kObjectTimer | perf::kDeltaCounter | perf::kDisplayPerSec;
constexpr uint32_t kVariable = perf::kSizeVariableLen | perf::kTypeNumber;
constexpr uint32_t kAsciiText = perf::kSizeVariableLen | perf::kTypeText | perf::kTextAscii;
constexpr uint32_t kUtf16Text = perf::kSizeVariableLen | perf::kTypeText | perf::kTextUnicode;

// tick, freq and ns100 become the block's time, frequency and 100 ns time. object and object_freq
// become the object's own time and frequency.
struct Times {
  int64_t tick = 0, freq = 1, ns100 = 0, object = 0, object_freq = 0;
};

// One object without instances, one counter block.
std::vector<uint8_t> Block(const std::vector<TestCounter>& counters,
                           const std::vector<uint64_t>& values, const Times& t) {
  TestBlock b;
  b.perf_time = t.tick;
  b.perf_freq = t.freq;
  b.perf_time_100ns = t.ns100;
  TestObject o;
  o.counters = counters;
  o.has_instances = false;
  o.values = values;
  o.perf_time = t.object;
  o.perf_freq = t.object_freq;
  b.objects = {o};
  return BuildBlock(b);
}

// before and now fill the first and second block, and t0 and t1 give their times; units is what
// Units() must report afterwards.
struct Case {
  const char* what;
  std::vector<TestCounter> counters;  // the counter read is the first
  std::vector<uint64_t> before, now;
  Times t0, t1;
  TCounterValue expected;
  const char* units;
};

// Text counters keep a byte count in the low 32 bits of the slot and the text after it. A count of
// 3 followed by 'a', 'b', 'c' gives "abc". A count of 4 holding a UTF-16 surrogate pair gives its
// four-byte UTF-8 form. A count of 0xFFFF runs past the block and gives no value.
TEST(CounterResultTest, CounterTypesGiveTheirValues) {
  // 3000000000 read as 32-bit signed is 3000000000 - 4294967296 = -1294967296. The rate is (300 -
  // 100) / ((2000 - 1000) / 10) = 2. The 100 ns timer gives (6000000 - 1000000) / (20000000 -
  // 10000000) * 100 = 50, and the inverse timer 100 - 2500000 / 10000000 * 100 = 75. The queue
  // length is (40 - 10) / (110 - 100) = 3 and the object rate 50 / ((200 - 100) / 4) = 2. The raw
  // fraction is 25 / 200 = 12.5 % and the sample fraction (30 - 10) / (200 - 100) = 20 %.
  const Case cases[] = {
      {"raw count wraps to signed",
       {{6, perf::kRawCount}},
       {0},
       {3000000000u},
       {},
       {},
       int32_t{-1294967296},
       ""},
      {"large raw count",
       {{6, perf::kLargeRawCount}},
       {0},
       {5000000000ull},
       {},
       {},
       5000000000.0,
       ""},
      {"hex of 32 bits", {{6, kHex32}}, {0}, {255}, {}, {}, std::string("000000FF"), ""},
      {"hex of 64 bits",
       {{6, kHex64}},
       {0},
       {0xABCDEF0123ull},
       {},
       {},
       std::string("000000ABCDEF0123"),
       ""},
      {"decimal by 1000", {{6, kDec1000}}, {0}, {1500}, {}, {}, 1.5, ""},
      {"zero type", {{6, kZero}}, {0}, {77}, {}, {}, int32_t{0}, ""},
      {"variable length number", {{6, kVariable}}, {0}, {77}, {}, {}, std::monostate{}, ""},
      // A text counter's slot holds its byte count, then the text.
      {"ascii text",
       {{6, kAsciiText}},
       {0},
       {3 | uint64_t{'a'} << 32 | uint64_t{'b'} << 40 | uint64_t{'c'} << 48},
       {},
       {},
       std::string("abc"),
       ""},
      {"utf-16 text with a surrogate pair",
       {{6, kUtf16Text}},
       {0},
       {4 | uint64_t{0xD83D} << 32 | uint64_t{0xDE00} << 48},
       {},
       {},
       std::string("\xF0\x9F\x98\x80"),
       ""},
      {"text longer than the block",
       {{6, kAsciiText}},
       {0},
       {0xFFFF},
       {},
       {},
       std::monostate{},
       ""},
      {"rate per second",
       {{6, perf::kCounterCounter}},
       {100},
       {300},
       {1000, 10},
       {2000, 10},
       2.0,
       "/sec"},
      {"rate with equal time stamps",
       {{6, perf::kCounterCounter}},
       {100},
       {300},
       {1000, 10},
       {1000, 10},
       0.0,
       "/sec"},
      {"processor time of a 100 ns timer",
       {{6, perf::k100NsecTimer}},
       {1000000},
       {6000000},
       {0, 1, 10000000},
       {0, 1, 20000000},
       50.0,
       "%"},
      {"processor time above 100",
       {{6, perf::k100NsecTimer}},
       {0},
       {25000000},
       {0, 1, 10000000},
       {0, 1, 20000000},
       250.0,
       "%"},
      {"inverse timer",
       {{6, kInverse100Ns}},
       {0},
       {2500000},
       {0, 1, 0},
       {0, 1, 10000000},
       75.0,
       "%"},
      {"queue length", {{6, kQueueLen}}, {10}, {40}, {100, 1}, {110, 1}, 3.0, ""},
      {"object timer rate",
       {{6, kObjectRate}},
       {0},
       {50},
       {0, 4, 0, 100},
       {0, 4, 0, 200},
       2.0,
       "/sec"},
      {"raw fraction", {{6, kRawFraction}, {10, kRawBase}}, {0, 0}, {25, 200}, {}, {}, 12.5, "%"},
      {"raw fraction with zero base",
       {{6, kRawFraction}, {10, kRawBase}},
       {0, 0},
       {25, 0},
       {},
       {},
       int32_t{0},
       "%"},
      {"raw fraction whose next counter is no base",
       {{6, kRawFraction}, {10, perf::kRawCount}},
       {0, 0},
       {25, 200},
       {},
       {},
       int32_t{0},
       "%"},
      {"raw fraction without a next counter",
       {{6, kRawFraction}},
       {0},
       {25},
       {},
       {},
       int32_t{0},
       "%"},
      {"sample fraction of deltas",
       {{6, kSampleFraction}, {10, kRawBase}},
       {10, 100},
       {30, 200},
       {},
       {},
       20.0,
       "%"},
      {"elapsed seconds", {{6, kElapsed}}, {0}, {1000}, {}, {0, 2, 0, 5000, 100}, 20.0, "secs"},
      {"elapsed with zero object frequency",
       {{6, kElapsed}},
       {0},
       {1000},
       {},
       {0, 2, 0, 5000, 0},
       std::monostate{},
       ""},
  };
  for (const Case& c : cases) {
    BlockRegistry reg;
    // A fresh registry per case, whose two blocks are consumed by Initialize and TakeSnapshot
    // below.
    reg.blocks = {Block(c.counters, c.before, c.t0), Block(c.counters, c.now, c.t1)};
    testing::FakeEventLog log;
    testing::FakeClock clock;
    PerformanceDataContext ctx;
    ctx.registry = &reg;
    ctx.event_log = &log;
    ctx.clock = &clock;
    TPerformanceData pd(ctx);
    pd.Initialize();
    pd.TakeSnapshot();
    TPerformanceDataResult r;
    r.SetParent(&pd);
    r.SetCounterIndex(0);
    TCounterValue v = r.GetValue();
    // Computed doubles are compared with a tolerance. Every other kind must match exactly, and the
    // variant index shows which kind came back.
    if (const double* d = std::get_if<double>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<double>(v)) << c.what << " kind " << v.index();
      EXPECT_NEAR(std::get<double>(v), *d, 1e-9) << c.what;
    } else {
      EXPECT_EQ(v, c.expected) << c.what << " kind " << v.index();
    }
    EXPECT_EQ(r.Units(), c.units) << c.what;
  }
}

class ResultTest : public ::testing::Test {
 protected:
  ResultTest() {
    ctx_.registry = &reg_;
    ctx_.event_log = &log_;
    ctx_.clock = &clock_;
  }
  BlockRegistry reg_;
  testing::FakeEventLog log_;
  testing::FakeClock clock_;
  PerformanceDataContext ctx_;
};

// GetValue with no reading yet takes the first one itself. A rate needs two readings, so it takes
// the second straight after; the registry is asked twice and a previous snapshot exists.
TEST_F(ResultTest, FirstRateReadTakesASecondReadingAtOnce) {
  const std::vector<TestCounter> rate = {{6, perf::kCounterCounter}};
  reg_.blocks = {Block(rate, {100}, {1000, 10}), Block(rate, {150}, {1500, 10})};
  TPerformanceData pd(ctx_);
  TPerformanceDataResult r;
  r.SetParent(&pd);
  r.SetCounterIndex(0);
  EXPECT_EQ(r.GetValue(), TCounterValue(1.0));  // 50 over 500 ticks at 10 a second
  EXPECT_NE(pd.PreviousSnapshot(), nullptr);
  EXPECT_EQ(reg_.asked.size(), 2u);
}

// Instance b is only in the second block, so its earlier value counts as 0: (40 - 0) / (10 - 0) at
// frequency 1 gives 4. Instance a did not change, so it gives 0.
TEST_F(ResultTest, InstanceMissingBeforeCountsAsZero) {
  TestBlock before, now;
  TestObject o;
  o.counters = {{6, perf::kCounterCounter}};
  o.instances = {{"a", {10}}};
  before.objects = {o};
  before.perf_time = 0;
  o.instances.push_back({"b", {40}});
  now.objects = {o};
  now.perf_time = 10;
  now.perf_freq = 1;
  reg_.blocks = {BuildBlock(before), BuildBlock(now)};
  TPerformanceData pd(ctx_);
  pd.Initialize();
  pd.TakeSnapshot();
  TPerformanceDataResult r;
  r.SetParent(&pd);
  r.SetCounterIndex(0);
  r.SetInstanceIndex(1);
  EXPECT_EQ(r.GetValue(), TCounterValue(4.0));
  r.SetInstanceIndex(0);
  EXPECT_EQ(r.GetValue(), TCounterValue(0.0));
}

// Statistics run across counters. Two reads of 7 give count 2 and sum 14, and the hex string
// raises the count to 3 but adds nothing to the sum. A missing counter gives an empty value,
// changes nothing and logs nothing.
TEST_F(ResultTest, StatisticsAndMissingCounters) {
  const std::vector<TestCounter> counters = {{6, perf::kRawCount, 3}, {12, kHex32, -1}};
  reg_.blocks = {Block(counters, {7, 255}, {})};
  TPerformanceData pd(ctx_);
  TPerformanceDataResult r;
  r.SetParent(&pd);
  r.SetCounterIndex(0);
  EXPECT_EQ(r.GetScale(), 3);
  // An explicit scale replaces the counter's own until the counter index changes.
  r.SetScale(-1);
  EXPECT_EQ(r.GetScale(), -1);
  EXPECT_EQ(r.GetValue(), TCounterValue(int32_t{7}));
  r.GetValue();
  EXPECT_EQ(r.Count(), 2);
  EXPECT_DOUBLE_EQ(r.Sum(), 14);
  EXPECT_TRUE(r.HasValues());
  EXPECT_EQ(r.Min(), TCounterValue(int32_t{7}));

  r.SetCounterIndex(1);
  EXPECT_EQ(r.GetScale(), -1);  // the second counter's own scale
  EXPECT_EQ(r.GetValue(), TCounterValue(std::string("000000FF")));
  EXPECT_EQ(r.Count(), 3);
  EXPECT_DOUBLE_EQ(r.Sum(), 14);

  r.SetCounterIndex(9);
  EXPECT_EQ(r.GetValue(), TCounterValue());
  EXPECT_EQ(r.Units(), "");
  EXPECT_EQ(r.Count(), 3);
  EXPECT_EQ(r.Max(), TCounterValue(int32_t{7}));
  EXPECT_TRUE(log_.entries().empty());

  // Reset clears count, sum and extremes, leaving Min empty.
  r.Reset();
  EXPECT_EQ(r.Count(), 0);
  EXPECT_FALSE(r.HasValues());
  EXPECT_EQ(r.Min(), TCounterValue());
}

// The second block's object frequency of 0 makes the elapsed computation fail. The failure is
// logged once and GetValue returns an empty value instead of throwing.
TEST_F(ResultTest, FailedComputationIsReportedAndGivesNoValue) {
  const std::vector<TestCounter> elapsed = {{6, kElapsed}};
  reg_.blocks = {Block(elapsed, {1}, {}), Block(elapsed, {1}, {0, 1, 0, 9, 0})};
  TPerformanceData pd(ctx_);
  TPerformanceDataResult r;
  r.SetParent(&pd);
  r.SetCounterIndex(0);
  EXPECT_EQ(r.GetValue(), TCounterValue());
  EXPECT_EQ(log_.Texts(), std::vector<std::string>{"TESSARD|  -  Exception in GetCounterResult"});
}

// A failing first reading is not swallowed: it is logged and rethrown to the caller of GetValue.
TEST_F(ResultTest, InitialisationFailureReachesTheCallerOfGetValue) {
  TPerformanceData pd(ctx_);  // no block queued: the reading fails
  TPerformanceDataResult r;
  r.SetParent(&pd);
  EXPECT_THROW(r.GetValue(), std::exception);
  auto texts = log_.Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back().rfind("TESSARD|  -  Exception in TPerformanceDataResult.GetValue - p = 1 "
                               "- message = Error 2",
                               0),
            0u)
      << texts.back();
}

// Without a parent nothing is computed. CounterValueToDouble converts only numeric kinds and
// throws invalid_argument for the empty and string ones.
TEST(CounterValueTest, ResultWithoutParentKeepsItsValue) {
  TPerformanceDataResult r;
  EXPECT_EQ(r.GetValue(), TCounterValue());
  EXPECT_EQ(r.GetScale(), 0);
  EXPECT_EQ(r.Count(), 0);
  EXPECT_THROW(CounterValueToDouble(TCounterValue()), std::invalid_argument);
  EXPECT_THROW(CounterValueToDouble(TCounterValue(std::string("000000FF"))), std::invalid_argument);
  EXPECT_EQ(CounterValueToDouble(TCounterValue(int32_t{-3})), -3.0);
}

}  // namespace
}  // namespace kavu::shared
