/*
 * Exercises ServiceManager against a temporary machine: the registry record that Install writes,
 * the names and settings it refuses, and how state files are read back. The state tests cover
 * live, reused, dead and zombie pids. Further tests cover a state write that cannot land, the
 * refusal codes of Stop, Start and Remove, and that only the administrator changes anything.
 * Pretend fakes a running service by writing a state file that points at a real sleep child. Stop
 * and the liveness checks then act on a real process without starting any service program.
 */
#include "platform/services/service_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/registry/registry_sqlite.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using testing::ChildProcess;
using testing::TempMachine;

// The default image /bin/true is absolute and exists, so a record built here passes Install's
// checks unless a test changes a field.
ServiceConfig Config(std::string name, std::vector<std::string> dependencies = {},
                     uint32_t start_type = kServiceAutoStart) {
  ServiceConfig config;
  config.name = std::move(name);
  config.display_name = "Display " + config.name;
  config.image_path = "/bin/true";
  config.dependencies = std::move(dependencies);
  config.start_type = start_type;
  return config;
}

// Writes a state for a service as if a process of it were there.
void Pretend(const Machine& machine, const std::string& name, uint32_t state, pid_t pid) {
  ServiceStatus status;
  status.state = state;
  status.pid = pid;
  // Recording the child's real start time makes ProcessAlive accept it. A pid of 0 gives no start
  // time, and 0 then means no comparison.
  status.pid_start = ProcessStartTime(pid).value_or(0);
  ASSERT_TRUE(ServiceStatusFile(machine, name).Write(status));
}

// Each test gets a fresh TempMachine. manager is declared after ts1, so it is built on a machine
// that already exists.
class ServiceManagerTest : public ::testing::Test {
 protected:
  // A failed query is reported as a test failure, but the default state in status, stopped, is
  // still returned.
  uint32_t State(std::string_view name) {
    ServiceStatus status;
    EXPECT_EQ(manager.Query(name, &status), ScResult::kOk);
    return status.state;
  }

  TempMachine ts1;
  ServiceManager manager{ts1.machine()};
};

TEST_F(ServiceManagerTest, InstallWritesTheRecordThatConfigReadsBack) {
  ASSERT_EQ(manager.Install(Config("ServerLoad")), ScResult::kOk);
  ASSERT_EQ(manager.Install(Config("ConfigSync", {"ServerLoad"})), ScResult::kOk);
  ASSERT_EQ(manager.Install(Config("aardvark", {}, kServiceDemandStart)), ScResult::kOk);

  SqliteRegistry reg(ts1.machine());
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\ConfigSync";
  RegValue image;
  ASSERT_EQ(reg.QueryValue(Hive::kLocalMachine, key, "ImagePath", &image), kErrorSuccess);
  EXPECT_EQ(image.AsString(), "/bin/true");
  EXPECT_EQ(ReadRegDword(reg, Hive::kLocalMachine, key, "Start"), kServiceAutoStart);
  EXPECT_EQ(ReadRegString(reg, Hive::kLocalMachine, key, "DisplayName"), "Display ConfigSync");
  RegValue depends;
  ASSERT_EQ(reg.QueryValue(Hive::kLocalMachine, key, "DependOnService", &depends), kErrorSuccess);
  EXPECT_EQ(depends.AsMultiSz(), std::vector<std::string>{"ServerLoad"});

  // The lookup ignores case, yet the record keeps the name's original spelling.
  std::optional<ServiceConfig> read = manager.Config("CONFIGSYNC");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "ConfigSync");  // the case it was installed in
  EXPECT_EQ(read->dependencies, std::vector<std::string>{"ServerLoad"});
  EXPECT_EQ(manager.Config("aardvark")->start_type, kServiceDemandStart);
  // "aardvark" comes before "ConfigSync" and "ServerLoad", although ASCII places upper case first,
  // so List sorts without regard to case.
  EXPECT_EQ(manager.List(), (std::vector<std::string>{"aardvark", "ConfigSync", "ServerLoad"}));
  // No state file exists yet, so the service reads as stopped.
  EXPECT_EQ(State("serverload"), kServiceStopped);
}

TEST_F(ServiceManagerTest, InstallRefusesBadRecordsAndTakenNames) {
  ASSERT_EQ(manager.Install(Config("ServerLoad")), ScResult::kOk);
  struct Case {
    const char* what;
    ServiceConfig config;
    ScResult result;
  };
  ServiceConfig relative = Config("Rel");
  relative.image_path = "bin/true";
  ServiceConfig no_image = Config("NoImage");
  no_image.image_path = "";
  // The last case clashes only by case and carries other dependencies and a disabled start type.
  // The checks below show the existing record was not overwritten.
  const Case cases[] = {
      {"empty name", Config(""), ScResult::kInvalidName},
      {"backslash", Config("a\\b"), ScResult::kInvalidName},
      {"slash", Config("../b"), ScResult::kInvalidName},
      {"control character", Config("a\tb"), ScResult::kInvalidName},
      {"too long", Config(std::string(257, 'x')), ScResult::kInvalidName},
      {"bad dependency", Config("Dep", {"x\\y"}), ScResult::kInvalidName},
      {"relative image", relative, ScResult::kInvalidParameter},
      {"no image", no_image, ScResult::kInvalidParameter},
      {"start type", Config("Boot", {}, 0), ScResult::kInvalidParameter},
      {"taken, other case", Config("SERVERLOAD", {"Other"}, kServiceDisabled), ScResult::kExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(manager.Install(c.config), c.result);
  }
  // None of the refused installs left a record behind.
  EXPECT_EQ(manager.List(), std::vector<std::string>{"ServerLoad"});
  std::optional<ServiceConfig> kept = manager.Config("ServerLoad");
  EXPECT_EQ(kept->start_type, kServiceAutoStart);
  EXPECT_TRUE(kept->dependencies.empty());
}

TEST_F(ServiceManagerTest, AServiceWhoseProcessIsGoneReadsAsStopped) {
  ASSERT_EQ(manager.Install(Config("Svc")), ScResult::kOk);
  ChildProcess live({"/bin/sleep", "30"});
  // This child exits but is not reaped, so its pid stays taken as a zombie.
  ChildProcess zombie({"/bin/sh", "-c", "exit 0"});
  ChildProcess dead({"/bin/sh", "-c", "exit 0"});
  // Reaping the child frees its pid, so /proc has no entry for it.
  ASSERT_EQ(dead.Wait(std::chrono::seconds(5)), 0);  // reaped: the pid is free
  // Not reaped: the zombie stays until the test's ChildProcess waits for it.
  ASSERT_TRUE(testing::WaitUntil([&] { return !ProcessStartTime(zombie.pid()); }));
  ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(zombie.pid())));

  // The file is opened as "SVC" while the manager is queried as "svc"; both reach the same
  // lower-cased state file.
  ServiceStatusFile file(ts1.machine(), "SVC");
  struct Case {
    const char* what;
    std::optional<std::string> contents;  // nullopt: no file
    uint32_t expected;
  };
  // Builds the text that Write produces, with state 4 being kServiceRunning.
  auto stored = [](pid_t pid, uint64_t start) {
    return "state=4\ncheck_point=0\nwait_hint=0\npid=" + std::to_string(pid) +
           "\npid_start=" + std::to_string(start) + "\n";
  };
  uint64_t live_start = ProcessStartTime(live.pid()).value();
  // Only the first case names a live process with a matching start time. A start time off by one,
  // a freed pid, a zombie, pid 0, state 9 (above 7), and a file without '=' or without any content
  // all read as stopped.
  const Case cases[] = {
      {"live process", stored(live.pid(), live_start), kServiceRunning},
      {"pid reused by another process", stored(live.pid(), live_start + 1), kServiceStopped},
      {"process gone", stored(dead.pid(), 0), kServiceStopped},
      {"zombie", stored(zombie.pid(), 0), kServiceStopped},
      {"no pid", stored(0, 0), kServiceStopped},
      {"state out of range", "state=9\npid=" + std::to_string(live.pid()) + "\n", kServiceStopped},
      {"garbage", "\x01\x02", kServiceStopped},
      {"no file", std::nullopt, kServiceStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from no file, and the contents are written directly so that Write plays no
    // part.
    file.Remove();
    if (c.contents) std::ofstream(file.path()) << *c.contents;
    EXPECT_EQ(State("svc"), c.expected);
  }
}

TEST_F(ServiceManagerTest, AStateThatCannotBeStoredIsAFailedWrite) {
  ServiceStatusFile file(ts1.machine(), "Svc");
  // A folder in the state file's place: the new state cannot be moved there.
  std::filesystem::create_directories(file.path() / "in-the-way");
  ServiceStatus running;
  running.state = kServiceRunning;
  running.pid = getpid();
  EXPECT_FALSE(file.Write(running));
  // Write removes its temporary file after the failed rename, so no ".tmp." name may remain in the
  // services directory.
  for (const auto& entry : std::filesystem::directory_iterator(file.path().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos)
        << entry.path() << " left behind";
  }
}

TEST_F(ServiceManagerTest, StopSendsTheControlOnlyToARunningService) {
  ChildProcess process({"/bin/sleep", "30"});
  ASSERT_EQ(manager.Install(Config("Base")), ScResult::kOk);
  // The dependency is spelled "base" and still ties Dependent to Base, because names are compared
  // without case.
  ASSERT_EQ(manager.Install(Config("Dependent", {"base"})), ScResult::kOk);
  EXPECT_EQ(manager.Stop("Nothing"), ScResult::kDoesNotExist);
  EXPECT_EQ(manager.Stop("Base"), ScResult::kNotActive);

  // A service that is still starting is refused the stop control.
  Pretend(ts1.machine(), "Base", kServiceStartPending, process.pid());
  EXPECT_EQ(manager.Stop("Base"), ScResult::kCannotAcceptControl);
  Pretend(ts1.machine(), "Base", kServiceRunning, process.pid());
  Pretend(ts1.machine(), "Dependent", kServiceRunning, process.pid());
  // A running dependent blocks the stop, and the process must not have been signalled.
  EXPECT_EQ(manager.Stop("BASE"), ScResult::kDependentServicesRunning);
  EXPECT_TRUE(process.running());

  Pretend(ts1.machine(), "Dependent", kServiceStopped, 0);
  EXPECT_EQ(manager.Stop("BASE"), ScResult::kOk);
  // Right after Stop, the stored state is stop pending; the liveness check then turns it into
  // stopped once the process is gone.
  EXPECT_EQ(ServiceStatusFile(ts1.machine(), "Base").ReadStored()->state, kServiceStopPending);
  // The control is SIGTERM; sleep dies of it, and a gone process reads as stopped.
  EXPECT_EQ(process.Wait(std::chrono::seconds(5)), -1);
  EXPECT_FALSE(process.running());
  EXPECT_EQ(State("Base"), kServiceStopped);
}

TEST_F(ServiceManagerTest, StartRefusals) {
  ChildProcess process({"/bin/sleep", "30"});
  ServiceConfig missing_image = Config("NoProgram");
  missing_image.image_path = (ts1.root() / "nowhere").string();
  ASSERT_EQ(manager.Install(missing_image), ScResult::kOk);
  ASSERT_EQ(manager.Install(Config("Off", {}, kServiceDisabled)), ScResult::kOk);
  // Orphan's dependency was never installed, and Chicken and Egg depend on each other. In all
  // three cases Start reports kDependencyFailed.
  ASSERT_EQ(manager.Install(Config("Orphan", {"Missing"})), ScResult::kOk);
  ASSERT_EQ(manager.Install(Config("Chicken", {"Egg"})), ScResult::kOk);
  ASSERT_EQ(manager.Install(Config("Egg", {"chicken"})), ScResult::kOk);
  ASSERT_EQ(manager.Install(Config("Busy")), ScResult::kOk);
  // The dependency exists but cannot start, since its image is missing, so the failure shows as a
  // dependency failure and not as kStartFailed.
  ASSERT_EQ(manager.Install(Config("NeedsBroken", {"NoProgram"})), ScResult::kOk);
  Pretend(ts1.machine(), "Busy", kServiceRunning, process.pid());
  struct Case {
    const char* name;
    ScResult result;
  };
  const Case cases[] = {
      {"Unknown", ScResult::kDoesNotExist},
      {"NoProgram", ScResult::kStartFailed},
      {"off", ScResult::kDisabled},
      {"Orphan", ScResult::kDependencyFailed},
      {"Chicken", ScResult::kDependencyFailed},
      {"busy", ScResult::kAlreadyRunning},
      {"NeedsBroken", ScResult::kDependencyFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager.Start(c.name), c.result);
  }
  // No refused start may leave a pending or running state behind. Busy is left out because its
  // state was faked as running.
  for (const char* name : {"NoProgram", "Off", "Orphan", "Chicken", "Egg", "NeedsBroken"}) {
    EXPECT_EQ(State(name), kServiceStopped) << name;
  }
}

TEST_F(ServiceManagerTest, RemoveTakesOnlyAStoppedService) {
  ChildProcess process({"/bin/sleep", "30"});
  ASSERT_EQ(manager.Install(Config("Svc")), ScResult::kOk);
  Pretend(ts1.machine(), "Svc", kServiceRunning, process.pid());
  // Remove refuses a running service and keeps its record.
  EXPECT_EQ(manager.Remove("svc"), ScResult::kNotStopped);
  EXPECT_TRUE(manager.Config("Svc"));

  Pretend(ts1.machine(), "Svc", kServiceStopped, 0);
  EXPECT_EQ(manager.Remove("SVC"), ScResult::kOk);
  ServiceStatus status;
  // After removal, both the registry record and the state file are gone, and a second Remove finds
  // nothing.
  EXPECT_EQ(manager.Query("Svc", &status), ScResult::kDoesNotExist);
  EXPECT_FALSE(std::filesystem::exists(ServiceStatusFile(ts1.machine(), "Svc").path()));
  EXPECT_EQ(manager.Remove("Svc"), ScResult::kDoesNotExist);
}

TEST_F(ServiceManagerTest, OnlyTheAdministratorChangesServices) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(manager.Install(Config("Svc")), ScResult::kOk);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, because once the uid is dropped the process can no longer change
    // its gid. Exit code 100 marks a failed drop.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    ServiceManager other(ts1.machine());
    int failures = 0;
    failures += other.Install(Config("Mine")) != ScResult::kAccessDenied;
    failures += other.Start("Svc") != ScResult::kAccessDenied;
    failures += other.Stop("Svc") != ScResult::kAccessDenied;
    failures += other.Remove("Svc") != ScResult::kAccessDenied;
    // The exit code counts the calls that were not refused. _exit leaves the test framework's exit
    // handlers in the forked child unrun.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused calls changed nothing: the list still holds only Svc, and Svc is still stopped.
  EXPECT_EQ(manager.List(), std::vector<std::string>{"Svc"});
  EXPECT_EQ(State("Svc"), kServiceStopped);
}

}  // namespace
}  // namespace kavu::platform
