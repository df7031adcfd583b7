// The CPU usage graph over the real performance data of an emulated machine, with processes
// that burn a processor for a known time. Plotted shares are compared with processor time, so
// a loaded host changes how long a test takes, not what it sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "affinity/console/console_machine.h"
#include "affinity/console/cpu_usage_graph.h"
#include "platform/perfdata/counter_names.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::morsk {
namespace {

using kavu::testing::ChildProcess;
using kavu::testing::ProgramPath;
using kavu::testing::WaitUntil;
using platform::Hive;
using Clock = std::chrono::steady_clock;

constexpr auto kInterval = std::chrono::milliseconds(500);
// Processor time the reader and /proc may disagree on within one test: clock ticks and the
// moments of the readings.
constexpr double kToleranceSeconds = 0.12;

// The process's processor time in seconds, from /proc; -1 when it is gone.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process's state letter from /proc (R running, S sleeping, ...); 0 when it is gone.
char State(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Whether the process catches SIGUSR1, that is, waits for it.
bool WaitsForSignal(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGUSR1 - 1)) & 1;
    }
  }
  return false;
}

// The real counters, noting when each reading was taken. The block's time is read at the end
// of the walk of /proc, which on a busy host takes long enough to matter beside an interval.
class TimedCounters final : public ProcessCounters {
 public:
  explicit TimedCounters(std::unique_ptr<ProcessCounters> real) : real_(std::move(real)) {}
  std::string Open() override { return real_->Open(); }
  void TakeReading() override {
    real_->TakeReading();
    taken = Clock::now();
  }
  int InstanceCount() override { return real_->InstanceCount(); }
  std::string InstanceName(int i) override { return real_->InstanceName(i); }
  shared::TCounterValue ProcessId(int i) override { return real_->ProcessId(i); }
  shared::TCounterValue ProcessorTime(int i) override { return real_->ProcessorTime(i); }

  Clock::time_point taken;

 private:
  std::unique_ptr<ProcessCounters> real_;
};

class CpuUsageReadingsTest : public ::testing::Test {
 protected:
  CpuUsageReadingsTest() : here_(machine_.machine()) {}

  void Open() {
    counters_ = std::make_unique<TimedCounters>(here_.MakeCounters());
    graph_ = std::make_unique<CpuUsageGraph>(here_.registry(), *counters_);
    ASSERT_EQ(graph_->FormCreate(), "");
    graph_->SetApplication("CPUBURNER.EXE");
    graph_->StartGraph();
  }

  std::unique_ptr<ChildProcess> Burner(const std::string& millis, bool on_signal = false) {
    std::vector<std::string> argv = {ProgramPath("cpuburner").string(), millis};
    if (on_signal) argv.push_back("--on-signal");
    auto child = std::make_unique<ChildProcess>(argv, Env());
    if (on_signal) {
      EXPECT_TRUE(WaitUntil([&] { return WaitsForSignal(child->pid()); }));
    }
    return child;
  }
  std::vector<std::string> Env() const { return {machine_.machine().RootEnvironmentEntry()}; }

  // A burner outside the machine that joins it on SIGUSR1, keeping its id.
  std::unique_ptr<ChildProcess> Joiner() {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{
        ProgramPath("cpuburner").string(), "0", "--join", machine_.root().string()});
    EXPECT_TRUE(WaitUntil([&] { return WaitsForSignal(child->pid()); }));
    return child;
  }
  void Join(ChildProcess& child) {
    ASSERT_EQ(kill(child.pid(), SIGUSR1), 0);
    const std::string entry = machine_.machine().RootEnvironmentEntry();
    ASSERT_TRUE(WaitUntil([&] {
      std::ifstream in("/proc/" + std::to_string(child.pid()) + "/environ");
      std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return env.find(entry + '\0') != std::string::npos;
    }));
  }

  // One tick of both timers, a reading interval after the last one; the share plotted times
  // the time between the two readings, in processor seconds.
  double Tick() {
    std::this_thread::sleep_until(last_ + kInterval);
    graph_->Timer2Timer();
    graph_->Timer1Timer();
    const double seconds = std::chrono::duration<double>(counters_->taken - last_).count();
    last_ = counters_->taken;
    return graph_->cpu().back().y / 100 * seconds;
  }
  void FirstTick() {
    last_ = Clock::now() - kInterval;
    Tick();
  }
  std::vector<std::string> Ids() const { return graph_->ids(); }

  kavu::testing::TempMachine machine_;
  ConsoleMachine here_;
  std::unique_ptr<TimedCounters> counters_;
  std::unique_ptr<CpuUsageGraph> graph_;
  Clock::time_point last_;
};

TEST_F(CpuUsageReadingsTest, APickedBurnerPlotsItsKnownProcessorTimeThenNothing) {
  auto burner = Burner("700", /*on_signal=*/true);
  const std::string id = std::to_string(burner->pid());
  ASSERT_NO_FATAL_FAILURE(Open());
  FirstTick();
  ASSERT_THAT(Ids(), ::testing::ElementsAre(id));
  graph_->ListBox1Click(id);
  Tick();
  ASSERT_EQ(kill(burner->pid(), SIGUSR1), 0);

  // Until the burn has ended and one more reading has seen it idle; bounded for a busy host.
  double plotted = 0;
  std::vector<double> shares;
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
  int idle_readings = 0;
  while (idle_readings < 2 && Clock::now() < limit) {
    // /proc gives user and system time apart, each cut to whole clock ticks, so the sum can
    // stay a tick or two short of the burn: done is asleep after most of it.
    const bool burnt = CpuSeconds(burner->pid()) >= 0.6 && State(burner->pid()) == 'S';
    plotted += Tick();
    shares.push_back(graph_->cpu().back().y);
    if (burnt) ++idle_readings;
  }
  ASSERT_EQ(idle_readings, 2) << "the burner did not finish in time";
  EXPECT_NEAR(plotted, 0.7, kToleranceSeconds) << ::testing::PrintToString(shares);
  for (double share : shares) EXPECT_LE(share, 110) << "one thread cannot use more";
  EXPECT_LT(shares.back(), 5);
  EXPECT_EQ(graph_->cpu().size(), 50u);
}

TEST_F(CpuUsageReadingsTest, ProcessesComingAndGoingAroundThePickedOneDoNotDisturbIt) {
  // The reader pairs the two readings of a delta counter by instance position, in id order, so
  // every other process of the test gets a higher id than the picked one. The two that come
  // later are started now, outside the machine, and join it under the same ids.
  std::unique_ptr<ChildProcess> picked, second, third, fourth;
  for (int attempt = 0; attempt < 3; ++attempt) {
    picked = Burner("-1");
    second = Burner("0");
    third = Joiner();
    fourth = Joiner();
    if (picked->pid() < second->pid() && second->pid() < third->pid() &&
        third->pid() < fourth->pid()) {
      break;
    }
    picked.reset();  // the ids wrapped round: again, from the low ids
  }
  ASSERT_TRUE(picked) << "no four rising process ids in three attempts";
  const std::string a = std::to_string(picked->pid()), b = std::to_string(second->pid());
  const std::string c = std::to_string(third->pid()), d = std::to_string(fourth->pid());
  ASSERT_NO_FATAL_FAILURE(Open());
  FirstTick();
  ASSERT_THAT(Ids(), ::testing::ElementsAre(a, b));
  graph_->ListBox1Click(a);
  Tick();

  const double start = CpuSeconds(picked->pid());
  double plotted = 0;
  for (int i = 0; i < 2; ++i) plotted += Tick();
  ASSERT_NO_FATAL_FAILURE(Join(*third));
  plotted += Tick();
  EXPECT_THAT(Ids(), ::testing::ElementsAre(a, b, c));
  second->Stop();
  plotted += Tick();
  EXPECT_THAT(Ids(), ::testing::ElementsAre(a, c));
  ASSERT_NO_FATAL_FAILURE(Join(*fourth));
  plotted += Tick();
  EXPECT_THAT(Ids(), ::testing::ElementsAre(a, c, d));
  third->Stop();
  plotted += Tick();
  const double used = CpuSeconds(picked->pid()) - start;
  EXPECT_THAT(Ids(), ::testing::ElementsAre(a, d));
  EXPECT_NEAR(plotted, used, kToleranceSeconds + 0.1 * used);
  EXPECT_GT(used, 0.2) << "the burner hardly ran";

  // The picked process ends: its id leaves the list and the graph plots 0 from then on.
  picked->Stop();
  Tick();
  EXPECT_THAT(Ids(), ::testing::ElementsAre(d));
  EXPECT_EQ(graph_->selected_pid(), std::stoi(a));
  for (int i = 0; i < 2; ++i) {
    Tick();
    EXPECT_EQ(graph_->cpu().back().y, 0);
    EXPECT_EQ(graph_->no_quota().back().y, 0);
  }
}

TEST_F(CpuUsageReadingsTest, MissingNamesOfTheProcessObjectEndTheWindowWithTheirText) {
  struct Case {
    uint32_t title;
    std::string failure;
  };
  const Case cases[] = {
      {230, "Cannot locate performance counters"},
      {platform::perf::kProcessorTimeIndex, "Cannot locate % Processor Time object"},
      {platform::perf::kIdProcessIndex, "Cannot locate ID Process object"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    // A stored name table, in which that title index has another name.
    std::vector<std::string> table = platform::perf::EnglishCounterTable();
    for (size_t i = 0; i + 1 < table.size(); i += 2) {
      if (table[i] == std::to_string(c.title)) table[i + 1] = "Renamed";
    }
    here_.registry().CreateKey(Hive::kLocalMachine, platform::kPerflibEnglishKey);
    ASSERT_EQ(here_.registry().SetValue(Hive::kLocalMachine, platform::kPerflibEnglishKey,
                                        "Counter", platform::RegValue::MultiSz(table)),
              platform::kErrorSuccess);
    auto counters = here_.MakeCounters();
    CpuUsageGraph graph(here_.registry(), *counters);
    EXPECT_EQ(graph.FormCreate(), c.failure);
    EXPECT_FALSE(graph.timer1_enabled() || graph.timer2_enabled());
  }
}

}  // namespace
}  // namespace kavu::morsk
