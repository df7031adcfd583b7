/*
 * Runs a ServiceRunner for the service Probe on the test's own thread and records what its
 * callbacks see: events are appended under a mutex because callbacks and timer ticks may run on
 * other threads, and the stored status is read back at each step. The tests check the order of
 * start, execute and stop, the states written around them, the main-thread timer, failed starts,
 * and stops sent as SIGTERM or SIGINT.
 */
#include "platform/services/service_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using std::chrono::milliseconds;

// The service runs in the test process; the test's thread is its main thread.
class ServiceRunnerTest : public ::testing::Test {
 protected:
  // A new runner for each call, built from the current def, so a test can change def between runs.
  int Run() {
    ServiceRunner runner(ts1.machine(), "Probe", def);
    return runner.Run();
  }
  void Note(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  // Read under "probe" although the runner was given "Probe"; value() throws when no status was
  // stored.
  ServiceStatus Stored() { return ServiceStatusFile(ts1.machine(), "probe").ReadStored().value(); }

  testing::TempMachine ts1;
  ServiceDefinition def;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(ServiceRunnerTest, TicksRunOnTheMainThreadOneAtATimeUntilTheServiceStops) {
  const std::thread::id main = std::this_thread::get_id();
  std::atomic<int> ticks = 0;
  std::atomic<bool> in_tick = false, overlapped = false, off_main = false, late_tick = false;
  std::atomic<bool> stopped = false;
  def.on_start = [&] {
    Note("start");
    // on_start succeeds only if the stored state is already start pending, so a wrong state ends
    // the run as a failed start.
    return Stored().state == kServiceStartPending;
  };
  def.on_execute = [&](ServiceContext& ctx) {
    Note(Stored().state == kServiceRunning ? "execute running" : "execute not running");
    ctx.EnableMainThreadTimer(milliseconds(1), [&] {
      // exchange returns the old flag, so a tick entering while another is in progress marks the
      // overlap.
      if (in_tick.exchange(true)) overlapped = true;
      if (std::this_thread::get_id() != main) off_main = true;
      if (stopped) late_tick = true;
      std::this_thread::sleep_for(milliseconds(2));
      // The fifth tick requests the stop; ticks equal to 5 at the end shows no tick ran after it.
      if (++ticks == 5) ctx.RequestStop();  // the tick ends the service, as after a failure
      in_tick = false;
    });
    // WaitForStop returns false on a timeout, so the loop ends only on a stop request.
    while (!ctx.WaitForStop(milliseconds(5000))) {
    }
    // A service thread slow to end, as on a busy machine: the timer is still enabled.
    std::this_thread::sleep_for(milliseconds(100));
    // During the slow end the stored state must still be stop pending, and no tick may have run
    // since on_stop.
    Note(Stored().state == kServiceStopPending ? "execute ends pending" : "execute ends");
  };
  def.on_stop = [&] {
    stopped = true;
    Note("stop");
  };
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ticks, 5) << "the tick that asked for the stop is the last";
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(off_main);
  EXPECT_FALSE(late_tick);
  EXPECT_EQ(events,
            (std::vector<std::string>{"start", "execute running", "execute ends pending", "stop"}));
  EXPECT_EQ(Stored().state, kServiceStopped);
  EXPECT_EQ(Stored().pid, 0);
}

TEST_F(ServiceRunnerTest, SigtermIsTheStopRequest) {
  // The wait hint must reappear in the stop-pending status.
  def.wait_hint_ms = 777;
  def.on_execute = [&](ServiceContext& ctx) {
    // The test continues only if the SIGTERM is taken as a stop request and does not end the
    // process.
    kill(getpid(), SIGTERM);
    EXPECT_TRUE(ctx.WaitForStop(milliseconds(5000)));
    ServiceStatus pending = Stored();
    EXPECT_EQ(pending.state, kServiceStopPending);
    EXPECT_EQ(pending.wait_hint, 777u);
    EXPECT_EQ(pending.pid, getpid());
    Note("execute ends");
  };
  def.on_stop = [&] { Note("stop"); };
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"execute ends", "stop"}));
  EXPECT_EQ(Stored().state, kServiceStopped);
}

TEST_F(ServiceRunnerTest, AFailedStartEndsTheServiceWithoutExecuteOrStop) {
  struct Case {
    const char* what;
    std::function<bool()> on_start;
  };
  const Case cases[] = {
      {"false", [] { return false; }},
      {"exception", []() -> bool { throw std::runtime_error("no listener"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // events is cleared so that each case starts from nothing.
    events.clear();
    def.on_start = c.on_start;
    def.on_execute = [&](ServiceContext&) { Note("execute"); };
    def.on_stop = [&] { Note("stop"); };
    // Both a false return and an exception end the run with exit code 1 and a stopped state.
    EXPECT_EQ(Run(), 1);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(Stored().state, kServiceStopped);
  }
}

TEST_F(ServiceRunnerTest, AStopDuringTheStartSkipsExecute) {
  def.on_start = [&] {
    kill(getpid(), SIGTERM);
    // Wait until the control thread has taken the signal.
    for (int i = 0; i < 500 && Stored().state != kServiceStopPending; ++i) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  };
  def.on_execute = [&](ServiceContext&) { Note("execute"); };
  def.on_stop = [&] { Note("stop"); };
  EXPECT_EQ(Run(), 0);
  // execute is skipped but on_stop still runs.
  EXPECT_EQ(events, std::vector<std::string>{"stop"});
}

// on_execute is left unset; a SIGINT sent from a detached thread 20 ms after the start ends the
// service.
TEST_F(ServiceRunnerTest, WithoutExecuteTheServiceWaitsForTheStop) {
  def.on_start = [&] {
    std::thread([pid = getpid()] {
      std::this_thread::sleep_for(milliseconds(20));
      kill(pid, SIGINT);
    }).detach();
    return true;
  };
  def.on_stop = [&] { Note("stop"); };
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(events, std::vector<std::string>{"stop"});
}

}  // namespace
}  // namespace kavu::platform
