// The CPU usage window's series and process list over readings set by the test.
#include "affinity/console/cpu_usage_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "affinity/console/affinity_console.h"
#include "affinity/console/tests/fake_process_counters.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/affinity_rules.h"
#include "tests/support/temp_machine.h"

namespace kavu::morsk {
namespace {

using platform::Hive;
using ::testing::ElementsAre;
using Instance = testing::FakeProcessCounters::Instance;
using Reading = testing::FakeProcessCounters::Reading;

class CpuUsageGraphTest : public ::testing::Test {
 protected:
  // graph_ keeps reg_ and counters_, so they are declared before it.
  CpuUsageGraphTest() : reg_(machine_.machine()), graph_(reg_, counters_) {}

  // The quota value is written only when one is given. FormCreate must return empty before the
  // application is set and the graph started.
  void Start(const std::string& app, std::optional<uint32_t> quota) {
    if (quota) {
      reg_.CreateKey(Hive::kLocalMachine, AppKey(app));
      platform::WriteRegDword(reg_, Hive::kLocalMachine, AppKey(app), "Preferred CPU", *quota);
    }
    ASSERT_EQ(graph_.FormCreate(), "");
    graph_.SetApplication(app);
    graph_.StartGraph();
  }
  void MarkRealtime(int32_t pid) {
    // A process counts as realtime when a value named after its id exists under the base key's
    // Status\Realtime.
    const std::string key = std::string(kAffinityBaseKey) + "Status\\Realtime";
    reg_.CreateKey(Hive::kLocalMachine, key);
    platform::WriteRegDword(reg_, Hive::kLocalMachine, key, std::to_string(pid), 1);
  }
  // Readings of one process with the given shares, after a reading of nothing.
  void Shares(int32_t pid, std::vector<double> cpu) {
    // The empty first reading is the one FormCreate takes. Each later reading has "other" (id 7)
    // at 50 beside the burned process.
    counters_.readings = {{}};
    for (double c : cpu) counters_.readings.push_back({{"other", 7, 50}, {"burn", pid, c}});
  }

  kavu::testing::TempMachine machine_;
  platform::SqliteRegistry reg_;
  testing::FakeProcessCounters counters_;
  CpuUsageGraph graph_;
};

TEST_F(CpuUsageGraphTest, StartsWithFiftyPointsAndTheQuotaAndPlotsNothingUntilAPick) {
  Shares(40, {60, 70});
  ASSERT_NO_FATAL_FAILURE(Start("BURN.EXE", 25));
  EXPECT_EQ(graph_.Caption(), "CPU usage for BURN.EXE");
  EXPECT_EQ(graph_.quota_value(), 25);
  ASSERT_EQ(graph_.cpu().size(), 50u);
  EXPECT_EQ(graph_.cpu().front(), (CpuUsageGraph::Point{0, 0}));
  // The graph starts with 50 points at x 0 to 49, and the quota series is flat at 25.
  EXPECT_EQ(graph_.quota().back(), (CpuUsageGraph::Point{49, 25}));
  EXPECT_TRUE(graph_.timer1_enabled() && graph_.timer2_enabled());

  graph_.Timer2Timer();  // the process runs but is not picked
  // An unpicked process plots 0, and x moves on to 50.
  EXPECT_EQ(graph_.cpu().back(), (CpuUsageGraph::Point{50, 0}));
  EXPECT_EQ(graph_.no_quota().back(), (CpuUsageGraph::Point{50, 0}));
  EXPECT_EQ(graph_.quota().back(), (CpuUsageGraph::Point{50, 25}));
  EXPECT_EQ(graph_.cpu().front().x, 1);  // the oldest point went
  EXPECT_EQ(graph_.cpu().size(), 50u);

  graph_.Timer1Timer();
  // With key BURN.EXE the instance "burn" is listed and "other" is not.
  EXPECT_THAT(graph_.ids(), ElementsAre("40"));
  graph_.ListBox1Click("40");
  graph_.Timer2Timer();
  // The second share reading gives 70, plotted at x 51.
  EXPECT_EQ(graph_.cpu().back(), (CpuUsageGraph::Point{51, 70}));
  EXPECT_EQ(graph_.no_quota().back(), (CpuUsageGraph::Point{51, 70}));
}

TEST_F(CpuUsageGraphTest, NoQuotaIsTheShareOfTheQuotaOnlyForARealtimeProcess) {
  struct Case {
    uint32_t quota;
    bool realtime;
    double cpu, no_quota;
  };
  // For a realtime process with a nonzero quota, no_quota is cpu * 100 / quota, capped at 99.5: 20
  // at quota 25 gives 80, and 30 gives 120, capped to 99.5. Without realtime, or with quota 0, it
  // equals cpu, though 120 is still capped to 99.5. Quota 50 with cpu 25 gives 50.
  const Case cases[] = {
      {25, true, 20, 80},     {25, true, 30, 99.5}, {25, false, 20, 20},
      {25, false, 120, 99.5}, {0, true, 40, 40},    {50, true, 25, 50},
  };
  int32_t pid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.quota << " " << c.realtime << " " << c.cpu);
    // Each case gets a new id, because realtime marks stay in reg_ across cases.
    ++pid;
    if (c.realtime) MarkRealtime(pid);
    // A new graph for each case, reading the counters_ shared with the fixture.
    CpuUsageGraph graph(reg_, counters_);
    const std::string app = "Q" + std::to_string(pid) + ".EXE";
    reg_.CreateKey(Hive::kLocalMachine, AppKey(app));
    platform::WriteRegDword(reg_, Hive::kLocalMachine, AppKey(app), "Preferred CPU", c.quota);
    counters_.readings = {{{"q" + std::to_string(pid), pid, c.cpu}}};
    ASSERT_EQ(graph.FormCreate(), "");
    graph.SetApplication(app);
    graph.StartGraph();
    graph.ListBox1Click(std::to_string(pid));
    graph.Timer2Timer();
    EXPECT_EQ(graph.realtime(), c.realtime);
    EXPECT_DOUBLE_EQ(graph.cpu().back().y, c.cpu);
    EXPECT_DOUBLE_EQ(graph.no_quota().back().y, c.no_quota);
  }
}

TEST_F(CpuUsageGraphTest, TheProcessIsFoundByItsIdAndReadsZeroOnceGone) {
  // FormCreate takes the first reading, and three Timer2Timer calls read the rest. Id 40 plots 20,
  // then 30 from another position, then 0 once it is gone.
  counters_.readings = {
      {{"a", 5, 1}, {"burn", 40, 10}},
      {{"a", 5, 1}, {"burn", 40, 20}},
      // An earlier process went and another came: the picked one has moved.
      {{"burn", 40, 30}, {"burn", 41, 90}},
      {{"burn", 41, 90}},
  };
  ASSERT_NO_FATAL_FAILURE(Start("BURN.EXE", std::nullopt));
  graph_.ListBox1Click("40");
  EXPECT_EQ(graph_.selected_pid(), 40);
  std::vector<double> plotted;
  for (int i = 0; i < 3; ++i) {
    graph_.Timer2Timer();
    plotted.push_back(graph_.cpu().back().y);
  }
  EXPECT_THAT(plotted, ElementsAre(20, 30, 0));
  graph_.ListBox1Click("not a number");  // ignored: the pick stays
  EXPECT_EQ(graph_.selected_pid(), 40);
}

TEST_F(CpuUsageGraphTest, TheListKeepsThePlacesOfIdsThatStayAndMatchesTheNameExactly) {
  counters_.readings = {
      {{"burn", 10, 0}, {"BURN.EXE", 11, 0}, {"other", 12, 0}, {"burn", 13, 0}},
      {{"burn", 10, 0}, {"burn", 13, 0}, {"burn", 14, 0}},
      {{"burn", 9, 0}, {"burn", 13, 0}, {"burn", 14, 0}, {"burn", 15, 0}},
  };
  ASSERT_NO_FATAL_FAILURE(Start("BURN.EXE", std::nullopt));
  graph_.Timer1Timer();  // the list reads the reading FormCreate took
  // Instances "burn" and "BURN.EXE" both match the key BURN.EXE; "other" does not.
  EXPECT_THAT(graph_.ids(), ElementsAre("10", "11", "13"));
  graph_.Timer2Timer();
  graph_.Timer1Timer();
  // Id 11 has gone and 14 is appended, while 10 and 13 keep their places.
  EXPECT_THAT(graph_.ids(), ElementsAre("10", "13", "14"));
  graph_.Timer2Timer();
  graph_.Timer1Timer();
  // Id 9 is appended after 14 even though it is lower, because new ids go to the end.
  EXPECT_THAT(graph_.ids(), ElementsAre("13", "14", "9", "15"));

  // A key name in lower case never matches a process.
  CpuUsageGraph lower(reg_, counters_);
  ASSERT_EQ(lower.FormCreate(), "");
  lower.SetApplication("burn.exe");
  lower.StartGraph();
  lower.Timer1Timer();
  EXPECT_TRUE(lower.ids().empty());
}

TEST_F(CpuUsageGraphTest, PauseFreezesBothTimersAndStartContinuesTheXValues) {
  Shares(40, {10, 20, 30});
  ASSERT_NO_FATAL_FAILURE(Start("BURN.EXE", std::nullopt));
  graph_.Timer2Timer();
  // Each click toggles both timers and switches the caption between "&Start" and "&Pause".
  graph_.Button2Click();
  EXPECT_EQ(graph_.pause_caption(), "&Start");
  EXPECT_FALSE(graph_.timer1_enabled() || graph_.timer2_enabled());
  graph_.Button2Click();
  EXPECT_EQ(graph_.pause_caption(), "&Pause");
  EXPECT_TRUE(graph_.timer1_enabled() && graph_.timer2_enabled());
  graph_.Timer2Timer();
  // No point was added while paused, so the next x is 51.
  EXPECT_EQ(graph_.cpu().back().x, 51);
}

TEST_F(CpuUsageGraphTest, AReaderErrorLeavesTheGraphTimerOffUntilPauseAndStart) {
  Shares(40, {10, 20});
  ASSERT_NO_FATAL_FAILURE(Start("BURN.EXE", std::nullopt));
  // The failing reading is thrown out of Timer2Timer. Only timer2 is stopped, and no point is
  // added.
  counters_.fail_next_reading = true;
  EXPECT_THROW(graph_.Timer2Timer(), std::runtime_error);
  EXPECT_FALSE(graph_.timer2_enabled());
  EXPECT_TRUE(graph_.timer1_enabled());
  EXPECT_EQ(graph_.next_x(), 50);  // no point was added
  // Pausing and starting again turns the graph timer back on.
  graph_.Button2Click();
  graph_.Button2Click();
  EXPECT_TRUE(graph_.timer2_enabled());
}

TEST(IdTextTest, WritesIntegersInDecimalAndFloatsWithTwoDecimals) {
  struct Case {
    shared::TCounterValue value;
    std::string text;
  };
  // Integers are written in decimal and floats with two decimals. A float as large as 123456.0 is
  // written in exponent form instead, and an empty value gives an empty string.
  const Case cases[] = {{int32_t{4711}, "4711"},
                        {1234.0, "1234.00"},
                        {12.345678, "12.35"},
                        {123456.0, "1.2346E+05"},
                        {std::monostate{}, ""}};
  for (const Case& c : cases) EXPECT_EQ(IdText(c.value), c.text);
}

}  // namespace
}  // namespace kavu::morsk
