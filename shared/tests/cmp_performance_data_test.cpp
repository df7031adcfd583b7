/*
 * Checks TPerformanceData as it reads a performance data block for one performance object through
 * the registry. It names objects, counters and instances from the registry's name table and
 * refuses malformed blocks. It also retries a busy registry, grows the read buffer, reads from a
 * remote machine and drops readings when the object changes. Queries read the first snapshot on
 * demand, so most tests never call Initialize. Failures are written to the fake event log, which
 * the tests inspect through Reported or Texts.
 */
#include "shared/cmp_performance_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "shared/ex_registry.h"
#include "shared/tests/perf_test_support.h"
#include "tests/support/fake_clock.h"

namespace kavu::shared {
namespace {

using test::BlockRegistry;
using test::BuildBlock;
using test::TestBlock;
using test::TestCounter;
using test::TestInstance;
using test::TestObject;
namespace perf = platform::perf;

// A Process object with two counters and two instances, and a Thread object whose
// instances belong to the second process.
TestBlock ProcessAndThreads() {
  // Object titles 230 and 232 index the name table. Each thread instance carries its parent
  // object's title and the parent instance's index. "0" points at Process instance 1, "beta",
  // while "1" names title 999, which no object has.
  TestBlock t;
  TestObject process;
  process.title = 230;
  process.counters = {{6, perf::kRawCount, 0}, {12, perf::kRawCount, -2}};
  process.instances = {{"alpha", {1, 2}}, {"beta", {3, 4}}};
  TestObject thread;
  thread.title = 232;
  thread.counters = {{6, perf::kRawCount}};
  thread.instances = {{"0", {5}, 230, 1}, {"1", {6}, 999, 0}};
  t.objects = {process, thread};
  return t;
}

class PerformanceDataTest : public ::testing::Test {
 protected:
  // Every TPerformanceData here shares the same fake registry, event log and clock, so tests can
  // inspect what was asked for, logged and slept.
  PerformanceDataContext Context() {
    PerformanceDataContext c;
    c.registry = &reg_;
    c.event_log = &log_;
    c.clock = &clock_;
    return c;
  }
  // True when any logged text contains part anywhere.
  bool Reported(std::string_view part) {
    auto texts = log_.Texts();
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
  }

  BlockRegistry reg_;
  testing::FakeEventLog log_;
  testing::FakeClock clock_;
};

// The first query reads the block for the default object "Global". An out-of-range counter or
// instance index, or a negative object index, gives an empty name or a scale of 0 and logs
// nothing. An instance name is prefixed by its parent's name and "==>".
TEST_F(PerformanceDataTest, WalksObjectsCountersAndInstancesByName) {
  reg_.blocks = {BuildBlock(ProcessAndThreads())};
  TPerformanceData pd(Context());
  EXPECT_EQ(pd.PerformanceObject(), "Global");
  ASSERT_EQ(pd.GetObjectCount(), 2);
  EXPECT_TRUE(pd.Initialised());
  EXPECT_EQ(reg_.asked, std::vector<std::string>{"Global"});
  EXPECT_EQ(pd.GetObjectName(0), "Process");
  EXPECT_EQ(pd.GetObjectName(1), "Thread");
  EXPECT_EQ(pd.GetObjectCounterCount(0), 2);
  EXPECT_EQ(pd.GetObjectCounterName(0, 0), "Rate");
  EXPECT_EQ(pd.GetObjectCounterName(0, 1), "Plain");
  EXPECT_EQ(pd.GetObjectCounterName(0, 2), "");
  EXPECT_EQ(pd.GetObjectCounterScale(0, 1), -2);
  EXPECT_EQ(pd.GetObjectCounterScale(0, 5), 0);
  EXPECT_EQ(pd.GetObjectInstanceCount(0), 2);
  EXPECT_EQ(pd.GetObjectInstanceName(0, 1), "beta");
  EXPECT_EQ(pd.GetObjectInstanceName(0, 2), "");
  EXPECT_EQ(pd.GetObjectInstanceName(1, 0), "beta==>0");
  EXPECT_EQ(pd.GetObjectInstanceName(1, 1), "1");  // no object has title 999
  EXPECT_EQ(pd.GetObjectName(-1), "");
  EXPECT_TRUE(log_.entries().empty());
  EXPECT_EQ(pd.HelpTexts(), (std::vector<std::string>{"231", "help"}));
}

// Object index 2 with two objects throws out_of_range. Every layer the error passes logs its own
// line, innermost first, before it reaches the caller.
TEST_F(PerformanceDataTest, ObjectIndexTooLargeIsReportedByEachOperation) {
  reg_.blocks = {BuildBlock(ProcessAndThreads())};
  TPerformanceData pd(Context());
  pd.Initialize();
  try {
    pd.GetObjectName(2);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Object index too large");
  }
  EXPECT_EQ(log_.Texts(),
            (std::vector<std::string>{
                "TESSARD|  -  Exception fault in TPerformanceDataSnapshot.GetObjectHeader - index "
                "= 2 t = 2 - message = Object index too large",
                "TESSARD|  -  Exception fault in TPerformanceDataSnapshot.GetObjectName - index = "
                "2 - p = 1 - message = Object index too large",
                "TESSARD|  -  Exception in TPerformanceData.GetObjectName - index = 2 p = 2 - "
                "message = Object index too large"}));
}

// Title 4444 is not in the name table, so the search ends past its last line and the name is that
// line count.
TEST_F(PerformanceDataTest, MissingTitleGivesLineCountAndIsLookedUpOnce) {
  TestBlock t = ProcessAndThreads();
  t.objects[0].title = 4444;
  reg_.blocks = {BuildBlock(t)};
  TPerformanceData pd(Context());
  const std::string count = std::to_string(BlockRegistry::DefaultNames().size());
  EXPECT_EQ(pd.GetObjectName(0), count);
  // The position found is kept in the block's own slot.
  uint32_t slot;
  // The first object's header starts at byte 88; the word 16 bytes into it is read back here.
  std::memcpy(&slot, pd.CurrentSnapshot()->Buffer().data() + 88 + 16, 4);
  EXPECT_EQ(std::to_string(slot), count);
  EXPECT_EQ(pd.GetObjectName(0), count);
}

// Because the instance is its own parent, only the eight-level limit ends the name: eight "x==>"
// and then the final "x".
TEST_F(PerformanceDataTest, ParentChainStopsAfterEightLevels) {
  TestBlock t;
  TestObject o;
  o.counters = {{6, perf::kRawCount}};
  o.instances = {{"x", {1}, 230, 0}};  // its own parent
  t.objects = {o};
  reg_.blocks = {BuildBlock(t)};
  TPerformanceData pd(Context());
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += "x==>";
  EXPECT_EQ(pd.GetObjectInstanceName(0, 0), expected + "x");
}

// Each case spoils one field of a good block; the reading must be refused, never read past.
TEST_F(PerformanceDataTest, TruncatedOrLyingBlocksAreRefused) {
  const std::vector<uint8_t> good = BuildBlock(ProcessAndThreads());
  // The object header starts at 88 and is 64 bytes long, and each counter definition is 40 bytes.
  // With two counters the first instance therefore starts at 88 + 64 + 80 = 232.
  const size_t obj = 88;
  const size_t defs = obj + 64;
  const size_t inst = defs + 2 * 40;
  // b is taken by value, so each case spoils its own copy and good stays whole.
  auto set32 = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
  } cases[] = {
      {"shorter than its header", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
      {"cut in the middle", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"cut by one byte", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"header length past the end", set32(good, 24, 0x7FFFFFF0)},
      {"more objects than there are", set32(good, 28, 3)},
      {"object length past the end", set32(good, obj, 0xFFFFFFF0)},
      {"object length below its header", set32(good, obj, 8)},
      {"object header length past the object", set32(good, obj + 8, 0x10000)},
      {"counter count past the object", set32(good, obj + 32, 0x40000000)},
      {"instance count past the object", set32(good, obj + 40, 1000)},
      {"instance count below -1", set32(good, obj + 40, static_cast<uint32_t>(-7))},
      {"counter offset past its block", set32(good, defs + 36, 0x1000)},
      {"counter offset wrapping", set32(good, defs + 36, 0xFFFFFFFC)},
      {"instance length of zero", set32(good, inst, 0)},
      {"instance name past the object", set32(good, inst + 16, 0x100000)},
      {"instance name length past the object", set32(good, inst + 20, 0xFFFFFFFF)},
      {"counter block length past the object", set32(good, inst + 24 + 16, 0x100000)},
      {"counter block length of zero", set32(good, inst + 24 + 16, 0)},
      {"not a block", std::vector<uint8_t>(200, 'x')},
  };
  for (const Case& c : cases) {
    reg_.blocks = {c.block};
    TPerformanceData pd(Context());
    try {
      pd.GetObjectCount();
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid performance data block") << c.what;
    }
    // A refused reading leaves the object uninitialised and with no current snapshot.
    EXPECT_FALSE(pd.Initialised()) << c.what;
    EXPECT_EQ(pd.CurrentSnapshot(), nullptr) << c.what;
  }
  // An invalid block is reported with a retry count of 0; it is not read again.
  EXPECT_TRUE(
      Reported("  -  Exception in TPerformanceDataSnapshot.Create - p = 10 error is "
               "Invalid performance data block. Registry access retry count was 0"));
}

// Random words written over a good block: each reading is refused as a whole or can be
// walked in full, names and values included.
TEST_F(PerformanceDataTest, RandomlySpoiledBlocksAreRefusedOrWalkedSafely) {
  const std::vector<uint8_t> good = BuildBlock(ProcessAndThreads());
  // A fixed seed keeps the 2000 spoiled blocks the same on every run.
  std::mt19937 random(20261215);
  // Boundary words that may pass or just miss the size checks: 0, 1, the 32-bit extremes, 40 and
  // 64, and the block's own size.
  const uint32_t words[] = {0,          1,  0xFFFFFFFF, 0x7FFFFFFF,
                            0x80000000, 40, 64,         static_cast<uint32_t>(good.size())};
  int refused = 0, walked = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> block = good;
    for (int k = 1 + static_cast<int>(random() % 3); k > 0; --k) {
      // Offsets are whole words inside the block, so each write lands on a 4-byte field.
      size_t at = (random() % (block.size() / 4)) * 4;
      // Half the writes use a boundary word and the rest any 32-bit value.
      uint32_t v = random() % 2 ? words[random() % 8] : static_cast<uint32_t>(random());
      std::memcpy(block.data() + at, &v, 4);
    }
    reg_.blocks = {block};
    TPerformanceData pd(Context());
    try {
      pd.Initialize();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid performance data block") << round;
      ++refused;
      continue;
    }
    ++walked;
    TPerformanceDataResult r;
    r.SetParent(&pd);
    for (int i = 0; i < pd.GetObjectCount(); ++i) {
      EXPECT_LE(pd.GetObjectName(i).size(), 12u);
      r.SetObjectIndex(i);
      // Indexes go one past the last counter, and from -1 to one past the instances, so the
      // out-of-range paths are walked too. The caps keep each round short.
      for (int c = 0; c <= pd.GetObjectCounterCount(i) && c < 4; ++c) {
        pd.GetObjectCounterName(i, c);
        pd.GetObjectCounterScale(i, c);
        r.SetCounterIndex(c);
        for (int n = -1; n <= std::min(pd.GetObjectInstanceCount(i), 3); ++n) {
          EXPECT_LE(pd.GetObjectInstanceName(i, n).size(), block.size() * 8) << round;
          r.SetInstanceIndex(n);
          r.GetValue();
        }
      }
    }
  }
  // Each outcome must occur more than 100 times, so the run cannot pass by refusing every block or
  // by accepting every block.
  EXPECT_GT(refused, 100);
  EXPECT_GT(walked, 100);
}

TEST_F(PerformanceDataTest, NotReadyIsRetriedOtherErrorsAreNot) {
  reg_.blocks = {BuildBlock(ProcessAndThreads())};
  int not_ready = 2;
  // The hook answers NotReady twice and then returns nullopt, which lets the block be read. Each
  // NotReady costs one sleep.
  reg_.perf_hook = [&]() -> std::optional<platform::RegResult> {
    if (not_ready == 0) return std::nullopt;
    --not_ready;
    return platform::kErrorNotReady;
  };
  TPerformanceData pd(Context());
  EXPECT_EQ(pd.GetObjectCount(), 2);
  EXPECT_EQ(clock_.sleeps().size(), 2u);
  EXPECT_TRUE(
      Reported("TESSARD|The system appears to be busy, performance counter access "
               "succeeded after 2 retries."));

  // With NotReady on every call, the reading gives up after 50 more sleeps and throws an EOSError
  // carrying code 21.
  not_ready = 1000;
  try {
    pd.TakeSnapshot();
    FAIL() << "no exception";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), 21u);
  }
  EXPECT_EQ(clock_.sleeps().size(), 2u + 50u);
  // The failed reading leaves the last good one as the previous reading and none current.
  EXPECT_NE(pd.PreviousSnapshot(), nullptr);
  EXPECT_EQ(pd.CurrentSnapshot(), nullptr);
  EXPECT_THROW(pd.GetObjectCount(), std::runtime_error);

  // Access denied is not retried: the registry is asked only once.
  reg_.perf_hook = [] { return std::optional<platform::RegResult>(platform::kErrorAccessDenied); };
  reg_.asked.clear();
  try {
    pd.TakeSnapshot();
    FAIL() << "no exception";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), 5u);
  }
  EXPECT_EQ(reg_.asked.size(), 1u);
  reg_.perf_hook = nullptr;
  // Once the hook is cleared, the same object reads again and succeeds.
  pd.TakeSnapshot();
  EXPECT_EQ(pd.GetObjectCount(), 2);
}

TEST_F(PerformanceDataTest, LargeDataGrowsTheBufferAndIsTrimmed) {
  std::vector<uint8_t> big = BuildBlock(ProcessAndThreads());
  // The block is padded past 1 MiB; after the read the buffer holds exactly the block, with no
  // spare capacity.
  big.resize((1 << 20) + 40000);
  reg_.blocks = {big};
  TPerformanceData pd(Context());
  EXPECT_EQ(pd.GetObjectCount(), 2);
  EXPECT_EQ(pd.CurrentSnapshot()->Buffer().size(), big.size());
  EXPECT_EQ(pd.CurrentSnapshot()->Buffer().capacity(), big.size());
}

TEST_F(PerformanceDataTest, BufferGrowthStopsAt64MiB) {
  std::vector<uint8_t> huge = BuildBlock(ProcessAndThreads());
  // One byte over 64 MiB: growth stops and the reading fails with code 234.
  huge.resize((64 << 20) + 1);
  reg_.blocks = {std::move(huge)};
  TPerformanceData pd(Context());
  try {
    pd.Initialize();
    FAIL() << "no exception";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), 234u);
  }
}

TEST_F(PerformanceDataTest, RemoteMachineNamesGainTwoBackslashes) {
  std::vector<std::string> connected;
  PerformanceDataContext c = Context();
  // Records each name connected to. "\\DOWN" fails with code 53, and any other name gets its own
  // registry holding a good block.
  c.connect_remote = [&](const std::string& machine, std::unique_ptr<platform::Registry>* out) {
    connected.push_back(machine);
    if (machine == "\\\\DOWN") return platform::RegResult{53};
    auto remote = std::make_unique<BlockRegistry>();
    remote->blocks = {BuildBlock(ProcessAndThreads())};
    *out = std::move(remote);
    return platform::kErrorSuccess;
  };
  // A bare name gains two leading backslashes and one already starting with two is kept, while a
  // single backslash is passed unchanged. Each object connects twice, which gives six names.
  for (const char* name : {"TS2", "\\\\TS2", "\\TS2"}) {
    TPerformanceData pd(c);
    pd.SetRemoteMachine(name);
    EXPECT_EQ(pd.GetObjectCount(), 2);
  }
  EXPECT_EQ(connected, (std::vector<std::string>{"\\\\TS2", "\\\\TS2", "\\\\TS2", "\\\\TS2",
                                                 "\\TS2", "\\TS2"}));
  EXPECT_TRUE(reg_.asked.empty());  // nothing was read locally

  TPerformanceData down(c);
  down.SetRemoteMachine("DOWN");
  // A failed connection is not remembered: each query connects again and throws 53, and the object
  // stays uninitialised.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      down.GetObjectCount();
      FAIL() << "no exception";
    } catch (const EOSError& e) {
      EXPECT_EQ(e.ErrorCode(), 53u);
    }
    EXPECT_FALSE(down.Initialised());
  }
  EXPECT_EQ(std::count(connected.begin(), connected.end(), "\\\\DOWN"), 2);
}

TEST_F(PerformanceDataTest, ChangingTheObjectDiscardsReadingsKeepingItDoesNot) {
  reg_.blocks = {BuildBlock(ProcessAndThreads())};
  TPerformanceData pd(Context());
  pd.TakeSnapshot();
  ASSERT_NE(pd.PreviousSnapshot(), nullptr);
  // Setting the object it already has keeps the reading and the previous snapshot. A different
  // object, "230", drops both, and the next query asks the registry for it.
  pd.SetPerformanceObject("Global");
  EXPECT_TRUE(pd.Initialised());
  pd.GetObjectCount();
  EXPECT_NE(pd.PreviousSnapshot(), nullptr);
  pd.SetPerformanceObject("230");
  EXPECT_FALSE(pd.Initialised());
  pd.GetObjectCount();
  EXPECT_EQ(pd.PreviousSnapshot(), nullptr);
  EXPECT_EQ(reg_.asked.back(), "230");
}

TEST_F(PerformanceDataTest, MissingNameTableFailsInitialisation) {
  // Without the Counter name table, Initialize retries with 20 sleeps, then throws the registry
  // exception and logs the error.
  reg_.names.DeleteValue(platform::Hive::kLocalMachine, platform::kPerflibEnglishKey, "Counter");
  reg_.blocks = {BuildBlock(ProcessAndThreads())};
  TPerformanceData pd(Context());
  EXPECT_THROW(pd.Initialize(), EExRegistryException);
  EXPECT_FALSE(pd.Initialised());
  EXPECT_EQ(clock_.sleeps().size(), 20u);
  EXPECT_TRUE(
      Reported("  -  Exception fault in TPerformanceData.Initialize - p = 4 - message = "
               "Error 2 : The system cannot find the file specified.\r\n:Unable read "
               "MULTI_SZ value"));
}

TEST_F(PerformanceDataTest, NoRegistryIsAnErrorNotACrash) {
  // An empty context has no registry, so the first query throws runtime_error.
  PerformanceDataContext c;
  TPerformanceData pd(c);
  EXPECT_THROW(pd.GetObjectCount(), std::runtime_error);
}

}  // namespace
}  // namespace kavu::shared
