#include "loadbalancer/load_figures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "loadbalancer/store_cache.h"
#include "loadbalancer/tests/farm_fixture.h"
#include "platform/perfdata/counter_names.h"
#include "platform/sessions/session_table.h"
#include "shared/performance_support.h"
#include "shared/tests/perf_test_support.h"
#include "tests/support/fake_clock.h"

namespace kavu::loadbalancer {
namespace {

namespace perf = platform::perf;
using platform::ConnectState;
using shared::test::BlockRegistry;

struct Proc {
  int32_t pid;
  std::string name;
  uint64_t private_bytes = 0;
  uint64_t page_file_bytes = 0;
  uint32_t session = 1;
};

constexpr uint64_t kMiB = 1 << 20;

// A Process object with every counter the process table reads; only the ids and the two
// memory counters carry values.
std::vector<uint8_t> ProcessBlock(const std::vector<Proc>& procs) {
  shared::test::TestObject o;
  for (uint32_t t : shared::test::kProcessTableTitles)
    o.counters.push_back({t, perf::kLargeRawCount});
  for (const Proc& p : procs) {
    std::vector<uint64_t> v(19, 0);
    v[6] = p.page_file_bytes;
    v[11] = p.private_bytes;
    v[18] = static_cast<uint64_t>(p.pid);
    o.instances.push_back({p.name, v});
  }
  shared::test::TestBlock b;
  b.objects = {o};
  return shared::test::BuildBlock(b);
}

class LoadFiguresTest : public testing::FarmFixture {
 protected:
  LoadFiguresTest()
      : perf_reg_(perf::EnglishCounterTable()),
        machine_(kavu::testing::MachineIn(dir_, MachineConfig())) {
    perf_ctx_.registry = &perf_reg_;
    perf_ctx_.clock = &clock_;
    tracker_ = std::make_unique<shared::TProcessTracker>(perf_ctx_);
    readings_ = std::make_unique<ProcessReadings>(tracker_.get(), &lock_);
    sources_.readings = readings_.get();
    sources_.session_of_process = [this](int32_t pid) -> std::optional<uint32_t> {
      auto it = sessions_of_.find(pid);
      if (it == sessions_of_.end()) return std::nullopt;
      return it->second;
    };
    ctx_.machine = &machine_;
    SetCpus("1");
  }
  static platform::MachineConfig MachineConfig() {
    platform::MachineConfig c;
    c.name = "TS1";
    return c;
  }
  void SetCpus(const char* text) {
    registry_.CreateKey(platform::Hive::kLocalMachine, platform::kEnvironmentKey);
    registry_.SetValue(platform::Hive::kLocalMachine, platform::kEnvironmentKey,
                       "NUMBER_OF_PROCESSORS", platform::RegValue::Sz(text));
  }
  void SetProcesses(const std::vector<Proc>& procs) {
    perf_reg_.blocks = {ProcessBlock(procs)};
    for (const Proc& p : procs) sessions_of_[p.pid] = p.session;
  }
  void AddSession(uint32_t id, ConnectState state, std::string user = "", std::string domain = "") {
    platform::SessionInfo s;
    s.id = id;
    s.state = state;
    s.user = std::move(user);
    s.domain = std::move(domain);
    ASSERT_TRUE(platform::SessionTable(machine_).Put(s));
  }
  // `n` processes of `name` (pids from `first`), each in session `session`.
  static std::vector<Proc> Many(int n, const std::string& name, int32_t first,
                                uint32_t session = 1) {
    std::vector<Proc> out;
    for (int i = 0; i < n; ++i) out.push_back({first + i, name, 0, 0, session});
    return out;
  }
  int64_t ServerLoad() { return GetServerLoadFrom(ctx_, sources_); }
  int64_t AppLoad(std::string_view arg) { return GetAppLoadFrom(ctx_, arg, sources_); }

  BlockRegistry perf_reg_;
  kavu::testing::FakeClock clock_;
  shared::PerformanceDataContext perf_ctx_;
  std::unique_ptr<shared::TProcessTracker> tracker_;
  std::mutex lock_;
  std::unique_ptr<ProcessReadings> readings_;
  std::map<int32_t, uint32_t> sessions_of_;
  LoadSources sources_;
  platform::Machine machine_;
};

TEST_F(LoadFiguresTest, ServerLoadOfTheWorkedExample) {
  // 2 counted sessions besides the console, a listener and an idle one; 30 instances of
  // which Idle and _Total (pid 0) and the system (pid 4) are not summed.
  AddSession(0, ConnectState::kActive);
  AddSession(1, ConnectState::kActive);
  AddSession(2, ConnectState::kDisconnected);
  AddSession(3, ConnectState::kIdle);
  AddSession(65536, ConnectState::kListen);
  std::vector<Proc> procs = {{0, "Idle"}, {4, "System", 50 * kMiB, 50 * kMiB}};
  procs.push_back({100, "big.exe", 690 * kMiB, 290 * kMiB});
  for (int i = 0; i < 26; ++i)
    procs.push_back({200 + i, "small.exe", 10 * kMiB / 26, 10 * kMiB / 26});
  procs.push_back({0, "_Total", 1 << 30, 1 << 30});
  procs[3].private_bytes += 10 * kMiB - 26 * (10 * kMiB / 26);
  procs[3].page_file_bytes += 10 * kMiB - 26 * (10 * kMiB / 26);
  ASSERT_EQ(procs.size(), 30u);
  SetProcesses(procs);
  EXPECT_EQ(ServerLoad(), 19623093);  // 701 x 31 x 301 x 3 / 1
  std::vector<std::string> log = LogLines();
  std::vector<std::string> tail(log.end() - 7, log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"GET_LOAD do the calculation", "mem  = 701",
                                            "proc = 31", "pagf = 301", "sesc = 3", "cpus = 1",
                                            "GET_LOAD result = 19623093"}));
}

TEST_F(LoadFiguresTest, FlagsProcessorsAndRounding) {
  SetProcesses({{0, "Idle"}, {10, "a.exe", 2 * kMiB, 0}, {0, "_Total"}});
  struct Case {
    std::vector<std::string> flags;
    const char* cpus;
    int64_t server;
    int64_t app;
  } cases[] = {
      // mem 3, proc 4, pagf 1, sesc 1 (no sessions); the application's process is not one.
      {{}, "1", 12, 2},
      {{"0", "0", "0", "0", "0"}, "1", 1, 2},
      {{"1", "0", "0", "0", "0"}, "2", 0, 0},   // 1 / 2 rounds to even 0
      {{"1", "0", "1", "0", "0"}, "8", 0, 0},   // 4 / 8 = 0.5 rounds to 0
      {{"1", "1", "0", "0", "0"}, "2", 2, 0},   // 3 / 2 = 1.5 rounds to 2
      {{"1", "1", "0", "1", "0"}, "2", 2, 0},   // pagf 1 still
      {{"1", "10", "1", "", "1"}, "1", 12, 2},  // "10" counts, "" switches off
      {{"1", "1", "1", "1", "1"}, "0", 1, 2},   // division by zero fails
      {{"1", "1", "1", "1", "1"}, "x", 1, 2},   // not a number fails
      {{"1", "1", "1", "1", "1"}, "-2", 1, 2},  // negative fails
      {{"0", "1", "1", "1", "1"}, "x", 12, 2},  // but not when the factor is off
  };
  for (const Case& c : cases) {
    if (c.flags.empty()) {
      DeleteContainerFile(store_, "SL_GEN.LDI");
    } else {
      Write("SL_GEN.LDI", c.flags);
    }
    Write("SL_APP.LDI", c.flags.empty() ? std::vector<std::string>{"1"} : c.flags);
    SetCpus(c.cpus);
    EXPECT_EQ(ServerLoad(), c.server) << ::testing::PrintToString(c.flags) << " cpus " << c.cpus;
    EXPECT_EQ(AppLoad("APP"), c.app) << ::testing::PrintToString(c.flags) << " cpus " << c.cpus;
  }
  registry_.DeleteValue(platform::Hive::kLocalMachine, platform::kEnvironmentKey,
                        "NUMBER_OF_PROCESSORS");
  Write("SL_GEN.LDI", {"1", "1", "1", "1", "1"});
  EXPECT_EQ(ServerLoad(), 1);
  EXPECT_EQ(LogLines()[LogLines().size() - 2],
            "Actual Load calculation causes exception - The system cannot find the file "
            "specified.");
}

TEST_F(LoadFiguresTest, ProductWrapsBeforeTheDivision) {
  // mem 65536 MiB (+1) x proc 65536 (+1) wraps modulo 2^32.
  std::vector<Proc> procs;
  for (int i = 0; i < 65535; ++i) procs.push_back({1000 + i, "p.exe", 0, 0});
  procs[0].private_bytes = 4095ull * kMiB;
  SetProcesses(procs);
  Write("SL_GEN.LDI", {"1", "1", "1", "0", "0"});
  uint32_t product = 4096u * 65536u;  // 2^32 wraps to 0
  EXPECT_EQ(ServerLoad(), static_cast<int64_t>(product));
}

TEST_F(LoadFiguresTest, WindowsXpFourSessionsGiveMinusOne) {
  ctx_.windows_xp = true;
  SetProcesses({{0, "Idle"}, {0, "_Total"}});
  for (uint32_t id = 1; id <= 4; ++id) AddSession(id, ConnectState::kActive);
  EXPECT_EQ(ServerLoad(), -1);
  AddSession(5, ConnectState::kActive);
  EXPECT_EQ(ServerLoad(), 1 * 3 * 1 * 6);
  Write("SL_GEN.LDI", {"1", "1", "1", "1", "0"});
  platform::SessionTable(machine_).Remove(5);
  EXPECT_EQ(ServerLoad(), 3);  // session factor off: the rule does not apply
}

TEST_F(LoadFiguresTest, ApplicationCountsItsProcessesAndSessions) {
  Write("SL_WORD.SIF", {"TS2,C:\\Other\\word.exe,C:\\,Everyone,9",
                        "ts1,\"C:\\Program Files\\Word\\Word.exe\" /n,C:\\,Everyone,2"});
  Write("SL_WORD.LDI", {"0", "1", "1", "1", "1"});
  AddSession(1, ConnectState::kActive);
  AddSession(2, ConnectState::kActive);
  std::vector<Proc> procs = {{0, "Idle"},
                             {4, "WORD.EXE", 100 * kMiB},
                             {8, "WORD.EXE"},
                             {10, "WORD.EXE", 5 * kMiB, 3 * kMiB, 1},
                             {11, "word.exe", 5 * kMiB, 3 * kMiB, 1},
                             {12, "other.exe", 700 * kMiB, 700 * kMiB, 2},
                             {0, "_Total"}};
  SetProcesses(procs);
  // mem 10 MiB +1, proc 2 +1, pagf 6 MiB +1, sesc 2 +1: one session of two allowed.
  EXPECT_EQ(AppLoad("WORD"), 11 * 3 * 7 * 3);
  std::vector<std::string> log = LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "Application for this machine is APP = WORD.EXE"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "ProcessID 11  found in session 1"), log.end());
  EXPECT_EQ(log.back(), "EXIT APP_LOAD FOR WORD.EXE LOAD = 693");

  // In two sessions the maximum of 2 is reached.
  procs[4].session = 2;
  SetProcesses(procs);
  EXPECT_EQ(AppLoad("WORD"), -1);
}

// This server's line is the one whose first field is its name or begins with its name and a
// dot; TS10's line is another server's. Without a line of its own the program stays the
// reference ("ED"), which no process matches, and there is no maximum.
TEST_F(LoadFiguresTest, OwnServerLineByWholeNameOrFirstLabelNeverByPrefix) {
  struct Case {
    const char* what;
    std::vector<std::string> sif;
    int64_t load;
  } cases[] = {
      {"TS10's line is not this server's", {"TS10,C:\\Tools\\ed.exe,C:\\,Everyone,1"}, 2},
      {"TS10 after this server's line takes nothing from it",
       {"TS1,C:\\Tools\\ed.exe,C:\\,Everyone,1", "TS10,C:\\Tools\\other.exe,C:\\,Everyone,0"},
       -1},
      // One session (the table names none: session 1) of a maximum of 1; the program is the
      // part before " -big".
      {"a fully qualified name is this server's",
       {"ts1.farm.example,C:\\Tools\\ed.exe -big,C:\\,Everyone,1"},
       -1},
      {"a maximum that is not a number is none",
       {"TS1,C:\\Tools\\ed -big,C:\\,Everyone,x"},
       4 * 2 * 1 * 1},
  };
  Write("SL_ED.LDI", {"0", "1", "1", "1", "1"});
  for (const Case& c : cases) {
    Write("SL_ED.SIF", c.sif);
    SetProcesses({{0, "Idle"}, {20, "ED.EXE", 3 * kMiB, 0}, {0, "_Total"}});
    EXPECT_EQ(AppLoad("ED"), c.load) << c.what;
  }
}

TEST_F(LoadFiguresTest, DisconnectedSessionOfTheAskingAccount) {
  AddSession(1, ConnectState::kActive, "bob", "FARM");
  AddSession(2, ConnectState::kDisconnected, "Alice", "farm");
  Write("SL_APP.SIF", {"TS1,app.exe,C:\\,Everyone,1"});
  SetProcesses({{0, "Idle"}, {30, "APP.EXE", 0, 0, 1}, {0, "_Total"}});
  EXPECT_EQ(AppLoad("APP|farm\\alice"), 1);  // even with the maximum reached
  EXPECT_EQ(AppLoad("APP|FARM\\BOB"), -1);   // bob's session is not disconnected
  EXPECT_EQ(AppLoad("APP"), -1);             // no account, no check

  Write("SL_APP.LDI", {"1", "1", "1", "1", "0"});  // session gate closed
  EXPECT_EQ(AppLoad("APP|FARM\\ALICE"), -1);
  Write("SL_APP.LDI", {"1", "0", "1", "0", "0"});  // every process gate closed
  EXPECT_EQ(AppLoad("APP|FARM\\ALICE"), 2);        // 1 computed becomes 2, no session list
}

TEST_F(LoadFiguresTest, WindowsXpTakesOwnersFromTheRegistryAndAllowsFour) {
  ctx_.windows_xp = true;
  Write("SL_APP.SIF", {"TS1,app.exe,C:\\,Everyone,"});
  AddSession(3, ConnectState::kDisconnected, "wrong", "WRONG");
  registry_.CreateKey(platform::Hive::kLocalMachine, "SOFTWARE\\Brennholt\\Kavu\\Sessions\\3");
  registry_.SetValue(platform::Hive::kLocalMachine, "SOFTWARE\\Brennholt\\Kavu\\Sessions\\3",
                     "user", platform::RegValue::Sz("carol"));
  registry_.SetValue(platform::Hive::kLocalMachine, "SOFTWARE\\Brennholt\\Kavu\\Sessions\\3",
                     "domain", platform::RegValue::Sz("ts1"));
  SetProcesses({{0, "Idle"}, {0, "_Total"}});
  EXPECT_EQ(AppLoad("APP|TS1\\CAROL"), 1);
  EXPECT_EQ(AppLoad("APP|WRONG\\WRONG"), 2);  // 1 x 1 x 1 x 2 / 1: not 1, never -1 below 4
  std::vector<Proc> procs = {{0, "Idle"}};
  for (uint32_t s = 1; s <= 4; ++s)
    procs.push_back({static_cast<int32_t>(40 + s), "APP.EXE", 0, 0, s});
  procs.push_back({0, "_Total"});
  SetProcesses(procs);
  EXPECT_EQ(AppLoad("APP"), -1);
}

TEST_F(LoadFiguresTest, FailingProcessTableLeavesTheFiguresAtZero) {
  perf_reg_.perf_hook = [] {
    return std::optional<platform::RegResult>(platform::kErrorAccessDenied);
  };
  EXPECT_EQ(ServerLoad(), 1 * 1 * 1 * 1);  // every count is 0 before the +1
  EXPECT_EQ(AppLoad("APP"), 2);
}

// Two APP.EXE processes of 3 + 2 MiB (1 + 1 MiB in the page file) and another of 4 MiB (2):
// the application's load is 6 x 3 x 3 x 1 = 54, the server's 10 x 6 x 5 x 1 = 300 (5 instances).
class SharedReadingsTest : public LoadFiguresTest {
 protected:
  static constexpr int64_t kAppLoad = 54;
  static constexpr int64_t kServerLoad = 300;

  void SetUp() override {
    Write("SL_APP.SIF", {"TS1,C:\\Apps\\app.exe,C:\\,Everyone,0"});
    SetProcesses(Procs(3));
  }
  // The processes above, the first APP.EXE holding `first_mib` MiB.
  static std::vector<Proc> Procs(uint64_t first_mib) {
    return {{0, "Idle"},
            {10, "APP.EXE", first_mib * kMiB, 1 * kMiB},
            {11, "APP.EXE", 2 * kMiB, 1 * kMiB},
            {12, "other.exe", 4 * kMiB, 2 * kMiB},
            {0, "_Total"}};
  }
};

// The first figure finds the counters with a new reader; a later one takes a single reading,
// and sees what that reading holds, never the table before it.
TEST_F(SharedReadingsTest, LaterFiguresTakeOneFreshReadingEach) {
  EXPECT_EQ(AppLoad("APP"), kAppLoad);
  EXPECT_EQ(perf_reg_.asked.size(), 3u);

  perf_reg_.blocks = {ProcessBlock(Procs(9))};  // 6 MiB more: mem 12
  EXPECT_EQ(AppLoad("APP"), 12 * 3 * 3 * 1);
  EXPECT_EQ(perf_reg_.asked.size(), 4u);

  // The server load reads its table and then a count of its own.
  EXPECT_EQ(ServerLoad(), 16 * 6 * 5 * 1);
  EXPECT_EQ(perf_reg_.asked.size(), 6u);
}

// A reading that fails sums nothing, however good the table before it was, and the next figure
// starts again with a new reader.
TEST_F(SharedReadingsTest, AFailedReadingIsNeverAnsweredFromTheTableBefore) {
  EXPECT_EQ(AppLoad("APP"), kAppLoad);
  bool fail = true;
  perf_reg_.perf_hook = [&fail]() -> std::optional<platform::RegResult> {
    if (fail) return platform::kErrorAccessDenied;
    return std::nullopt;
  };
  EXPECT_EQ(AppLoad("APP"), 2);
  EXPECT_EQ(ServerLoad(), 1);
  fail = false;
  const size_t before = perf_reg_.asked.size();
  EXPECT_EQ(AppLoad("APP"), kAppLoad);
  EXPECT_EQ(perf_reg_.asked.size() - before, 3u);  // a new reader: two readings and the table
}

// With a store cache the figures read their files once while the store is unchanged, and see
// a change at once.
TEST_F(SharedReadingsTest, FiguresReadTheStoreThroughItsCache) {
  StoreCache cache(std::chrono::milliseconds(0));
  ctx_.store_cache = &cache;
  EXPECT_EQ(AppLoad("APP"), kAppLoad);
  const size_t reads = cache.store_reads();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(AppLoad("APP"), kAppLoad);
  EXPECT_EQ(cache.store_reads(), reads);

  // Only another server's line: no program of this one, so no process matches.
  Write("SL_APP.SIF", {"TS2,C:\\Apps\\app.exe,C:\\,Everyone,0"});
  EXPECT_EQ(AppLoad("APP"), 2);
}

// Figures asked while a reading is under way share the next one, and each still gets its own
// answer: the server loads each add a count reading, nothing else is read twice.
TEST_F(SharedReadingsTest, FiguresAskedAtOnceShareOneReading) {
  constexpr int kEach = 4;
  std::atomic<int> asked{0};
  std::atomic<bool> first = true;
  perf_reg_.perf_hook = [&]() -> std::optional<platform::RegResult> {
    if (first.exchange(false)) {
      // Hold the first reading until every figure has been asked and waits for it.
      for (int i = 0; i < 400 && asked.load() < 2 * kEach; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  };
  std::vector<int64_t> app(kEach), server(kEach);
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&, i] {
      ++asked;
      app[i] = AppLoad("APP");
    });
    threads.emplace_back([&, i] {
      ++asked;
      server[i] = ServerLoad();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(asked.load(), 2 * kEach);
  EXPECT_EQ(app, std::vector<int64_t>(kEach, kAppLoad));
  EXPECT_EQ(server, std::vector<int64_t>(kEach, kServerLoad));
  // The first reader's three readings, at most one table after them, and the counts.
  EXPECT_LE(perf_reg_.asked.size(), 3u + 1u + kEach);
}

}  // namespace
}  // namespace kavu::loadbalancer
