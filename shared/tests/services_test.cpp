/*
 * Tests Services, which reads, starts and stops services through a ServiceControl it opens per
 * machine name, and the free functions built on it. Most tests give it a factory that returns a
 * FakeServiceControlHandle over one shared FakeServiceControl, or null while manager_available is
 * false. They also give it a FakeClock that records each sleep instead of waiting, so poll counts
 * and pauses can be checked exactly. Fake queries are numbered from 0 and answered by on_query.
 * The last tests use temporary machine directories named through KAVU_ROOT and a real service
 * program.
 */
#include "shared/services.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/services/service_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service_control.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

using platform::ScResult;
using platform::ServiceStatus;
using std::chrono::milliseconds;
using testing::FakeClock;
using testing::FakeServiceControl;
using testing::FakeServiceControlHandle;

// Fills a status as a query answer and reports success. The states used here are 1 stopped, 2
// start pending, 3 stop pending and 4 running.
ScResult Answer(ServiceStatus* out, uint32_t state, uint32_t check_point = 0,
                uint32_t wait_hint = 0) {
  out->state = state;
  out->check_point = check_point;
  out->wait_hint = wait_hint;
  return ScResult::kOk;
}

class ServicesTest : public ::testing::Test {
 protected:
  Services MakeServices() {
    return Services(
        [this](const std::string& machine) -> std::unique_ptr<platform::ServiceControl> {
          opened.push_back(machine);
          if (!manager_available) return nullptr;
          return std::make_unique<FakeServiceControlHandle>(fake);
        },
        *clock);
  }
  // The sum of every recorded sleep, which is the time a real wait would have taken.
  milliseconds Slept() const {
    milliseconds total{0};
    for (milliseconds d : clock->sleeps()) total += d;
    return total;
  }

  FakeServiceControl fake;
  // Held by pointer so a case can put in a new clock; each MakeServices call takes whichever clock
  // is current.
  std::unique_ptr<FakeClock> clock = std::make_unique<FakeClock>();
  bool manager_available = true;
  std::vector<std::string> opened;
};

TEST_F(ServicesTest, StateQueriesFoldFailuresIntoTheStates) {
  struct Case {
    const char* what;
    bool manager;
    ScResult result;
    uint32_t state;
    int expected_state;
    bool exists;
  };
  // GetServiceState gives -1 when the service cannot be opened, whether missing or denied. It
  // gives 0 when no manager opens or the query fails, and the state otherwise. ServiceExists is
  // false for -1 and for no manager, but true after a failed query.
  const Case cases[] = {
      {"not installed", true, ScResult::kDoesNotExist, 0, -1, false},
      {"cannot be opened", true, ScResult::kAccessDenied, 0, -1, false},
      {"no manager", false, ScResult::kOk, 4, 0, false},
      {"query failed", true, ScResult::kFailed, 0, 0, true},
      {"stopped", true, ScResult::kOk, 1, 1, true},
      {"start pending", true, ScResult::kOk, 2, 2, true},
      {"running", true, ScResult::kOk, 4, 4, true},
      {"paused", true, ScResult::kOk, 7, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_available = c.manager;
    fake.on_query = [&](int, ServiceStatus* out) {
      out->state = c.state;
      return c.result;
    };
    Services services = MakeServices();
    EXPECT_EQ(services.GetServiceState("", "ServerLoad"), c.expected_state);
    EXPECT_EQ(services.ServiceExists("", "ServerLoad"), c.exists);
    EXPECT_EQ(services.ServiceRunning("", "ServerLoad"), c.expected_state == 4);
    EXPECT_EQ(services.IsServiceStopped("", "ServerLoad"), c.expected_state == 1);
  }
  EXPECT_EQ(opened.front(), "");
  EXPECT_EQ(fake.names.front(), "ServerLoad");
}

TEST_F(ServicesTest, StartWaitsAtMost120PollsOf250Milliseconds) {
  struct Case {
    int running_from_query;  // the first query that reads running; -1 never
    bool result;
    size_t sleeps;
  };
  // Queries 0 to 120 are allowed, with a 250 ms sleep after each one that still reads start
  // pending. Running first at query 3 costs three sleeps, running at query 120 still succeeds
  // after 120 sleeps, and running at 121 fails.
  const Case cases[] = {
      {0, true, 0},       // running at the first query: no wait
      {3, true, 3},       //
      {120, true, 120},   // the last poll still counts
      {121, false, 120},  // one poll too late: false, and the service goes on starting
      {-1, false, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running_from_query);
    fake = FakeServiceControl();
    clock = std::make_unique<FakeClock>();
    fake.on_query = [&](int n, ServiceStatus* out) {
      bool running = c.running_from_query >= 0 && n >= c.running_from_query;
      return Answer(out, running ? 4 : 2);
    };
    EXPECT_EQ(MakeServices().StartServiceAndWait("", "OSTRUMSVC"), c.result);
    EXPECT_EQ(fake.starts, 1);
    ASSERT_EQ(clock->sleeps().size(), c.sleeps);
    for (milliseconds d : clock->sleeps()) EXPECT_EQ(d, milliseconds(250));
  }
  // Slept reads the clock of the last case, the one that never runs: 120 × 250 ms = 30000 ms.
  EXPECT_EQ(Slept(), milliseconds(30000));
}

TEST_F(ServicesTest, StartEndsAtOnceWhenRefusedOrWhenAQueryFails) {
  fake.start_result = ScResult::kAlreadyRunning;
  fake.on_query = [](int, ServiceStatus* out) { return Answer(out, 4); };
  // A refused start returns false at once, without a query or a sleep.
  EXPECT_FALSE(MakeServices().StartServiceAndWait("", "OSTRUMSVC"));
  EXPECT_EQ(fake.queries, 0);
  EXPECT_TRUE(clock->sleeps().empty());

  fake = FakeServiceControl();
  fake.on_query = [](int n, ServiceStatus* out) {
    return n == 3 ? ScResult::kFailed : Answer(out, 2);
  };
  // Query 3 fails, so queries 0 to 3 were made, with a sleep after each of the first three, and
  // the result is false.
  EXPECT_FALSE(MakeServices().StartServiceAndWait("", "OSTRUMSVC"));
  EXPECT_EQ(fake.queries, 4);
  EXPECT_EQ(clock->sleeps().size(), 3u);

  manager_available = false;
  EXPECT_FALSE(MakeServices().StartServiceAndWait("", "OSTRUMSVC"));
}

TEST_F(ServicesTest, StopSleepsForTheWaitHintButAtLeast100Milliseconds) {
  struct Case {
    uint32_t wait_hint;
    milliseconds pause;
  };
  for (const Case& c :
       {Case{0, milliseconds(100)}, Case{40, milliseconds(100)}, Case{5000, milliseconds(5000)}}) {
    SCOPED_TRACE(c.wait_hint);
    fake = FakeServiceControl();
    clock = std::make_unique<FakeClock>();
    fake.on_query = [&](int n, ServiceStatus* out) {
      return n < 3 ? Answer(out, 3, n, c.wait_hint) : Answer(out, 1);
    };
    EXPECT_TRUE(MakeServices().StopServiceAndWait("", "ConfigSync"));
    EXPECT_EQ(fake.stops, 1);
    EXPECT_EQ(clock->sleeps(), std::vector<milliseconds>(3, c.pause));
  }
}

TEST_F(ServicesTest, StopEndsWhenTheCheckPointFallsBack) {
  // The check point falls from 2 to 1 at the third query: the wait ends there, and the result
  // is whether that last state was stopped.
  for (uint32_t last_state : {3u, 1u}) {
    SCOPED_TRACE(last_state);
    fake = FakeServiceControl();
    clock = std::make_unique<FakeClock>();
    fake.on_query = [&](int n, ServiceStatus* out) {
      if (n < 2) return Answer(out, 3, n + 1, 200);
      if (n == 2) return Answer(out, last_state, 1, 200);
      return Answer(out, 1);
    };
    EXPECT_EQ(MakeServices().StopServiceAndWait("", "ConfigSync"), last_state == 1);
    // No fourth query is made: the fall of the check point ends the wait even while the state
    // still reads stop pending.
    EXPECT_EQ(fake.queries, 3);
    EXPECT_EQ(clock->sleeps().size(), 2u);
  }
}

TEST_F(ServicesTest, StopGivesUpAfterItsOverallBound) {
  struct Case {
    uint32_t wait_hint;
    size_t sleeps;
  };
  // A service that never stops while its check point never falls back.
  for (const Case& c : {Case{0, 300}, Case{7000, 5}, Case{0xFFFFFFFFu, 1}}) {
    // The pauses add up to exactly kStopWaitLimit, with the last one shortened to fit. No hint
    // gives 300 pauses of 100 ms, so the bound is 30 s. A 7000 ms hint gives four full pauses and
    // one of 2000 ms, and the largest hint gives a single pause of the whole bound.
    SCOPED_TRACE(c.wait_hint);
    fake = FakeServiceControl();
    clock = std::make_unique<FakeClock>();
    fake.on_query = [&](int n, ServiceStatus* out) { return Answer(out, 3, n, c.wait_hint); };
    EXPECT_FALSE(MakeServices().StopServiceAndWait("", "ConfigSync"));
    EXPECT_EQ(clock->sleeps().size(), c.sleeps);
    EXPECT_EQ(Slept(), Services::kStopWaitLimit);
  }
}

TEST_F(ServicesTest, StopFailsWhenRefusedOrWhenQueriesFail) {
  fake.stop_result = ScResult::kNotActive;
  fake.on_query = [](int, ServiceStatus* out) { return Answer(out, 1); };
  // A refused stop returns false without a query.
  EXPECT_FALSE(MakeServices().StopServiceAndWait("", "ConfigSync"));
  EXPECT_EQ(fake.queries, 0);

  fake = FakeServiceControl();
  fake.on_query = [](int n, ServiceStatus* out) {
    return n == 0 ? Answer(out, 3) : ScResult::kFailed;
  };
  // Query 0 reads stop pending and query 1 fails, so there are two queries with one pause between
  // them, and the result is false.
  EXPECT_FALSE(MakeServices().StopServiceAndWait("", "ConfigSync"));
  EXPECT_EQ(fake.queries, 2);
  EXPECT_EQ(clock->sleeps().size(), 1u);
}

TEST(OpenServiceManagerTest, FindsTheMachinesBesideThisOne) {
  testing::TempDir farm;
  platform::Machine ts1 = testing::MachineIn(farm, {.name = "TS1", .address = "127.0.0.11"});
  platform::Machine ts2 = testing::MachineIn(farm, {.name = "TS2", .address = "127.0.0.12"});
  platform::SetHostsEntry(ts1.HostsFile(), "farm-two", "127.0.0.12");
  platform::ServiceConfig config;
  config.name = "ServerLoad";
  config.image_path = "/bin/true";
  ASSERT_EQ(platform::ServiceManager(ts2).Install(config), ScResult::kOk);
  // Pointing KAVU_ROOT at TS1 makes TS1 this machine; its hosts file gives TS2 the alias farm-two.
  testing::ScopedEnvironment root("KAVU_ROOT", ts1.root().string());

  EXPECT_EQ(GetServiceState("", "ServerLoad"), -1);  // TS1 has none
  EXPECT_EQ(GetServiceState("TS1", "ServerLoad"), -1);
  // TS2 is found by its name in any case, with a leading double backslash, by its address and by
  // the alias. The service name matches without regard to case. An unknown machine gives 0, since
  // no manager opens.
  for (const char* name : {"TS2", "ts2", "\\\\TS2", "127.0.0.12", "FARM-TWO"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetServiceState(name, "serverload"), 1);
    EXPECT_TRUE(ServiceExists(name, "SERVERLOAD"));
  }
  EXPECT_EQ(GetServiceState("TS9", "ServerLoad"), 0);
  EXPECT_FALSE(ServiceExists("TS9", "ServerLoad"));
}

TEST(OpenServiceManagerTest, NoMachineNoManager) {
  // An empty KAVU_ROOT leaves no machine, so no manager opens even for this machine, and the state
  // reads 0.
  testing::ScopedEnvironment root("KAVU_ROOT", "");
  EXPECT_EQ(OpenServiceManager(""), nullptr);
  EXPECT_EQ(GetServiceState("", "ServerLoad"), 0);
}

// The waits over the real manager and a real service program.
TEST(ServicesProcessTest, StartsAndStopsARealService) {
  std::filesystem::path program = testing::ProgramPath("kavu-test-service");
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "kavu-test-service is not built";
  testing::TempMachine ts1;
  std::filesystem::path image = ts1.root().parent_path() / "Probe";
  std::filesystem::copy_file(program, image);
  testing::ScopedEnvironment root("KAVU_ROOT", ts1.root().string());
  // Installs the copied program by running it with /INSTALL, and a non-zero exit ends the test.
  ASSERT_EQ(testing::RunProgram({image.string(), "/INSTALL"}).exit_code, 0);
  testing::MachineReaper reaper(ts1.machine());

  EXPECT_TRUE(IsServiceStopped("", "probe"));
  EXPECT_TRUE(StartServiceAndWait("", "probe"));
  EXPECT_TRUE(ServiceRunning("", "PROBE"));
  EXPECT_FALSE(StartServiceAndWait("", "probe"));  // already running: refused
  EXPECT_TRUE(StopServiceAndWait("", "probe"));
  EXPECT_TRUE(IsServiceStopped("", "probe"));
  EXPECT_FALSE(StopServiceAndWait("", "probe"));  // not running: refused
}

}  // namespace
}  // namespace kavu
