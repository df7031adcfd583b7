// The framework, the manager and kavu-sc as separate processes on an emulated machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "platform/services/service_status.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using testing::ProgramPath;
using testing::RunProgram;
using testing::RunResult;
using testing::WaitUntil;

// Bound for every child program run, every condition wait and every ChildProcess::Wait in these
// tests.
constexpr std::chrono::seconds kLimit{10};

// A mask line ("SigBlk", "SigCgt") of /proc/PID/status.
uint64_t SignalMask(pid_t pid, const std::string& name) {
  // Reads the status file line by line; a line counts only when it starts with the name directly
  // followed by a colon, and the value after it is read as hexadecimal, with stoull skipping the
  // tab before it.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0)
      return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  }
  // With no readable file or no such line, every bit is set, so the SIGTERM check in the first
  // test fails instead of passing.
  return ~0ull;
}

// Each test gets a new temporary machine; the helpers copy the test service under a chosen name,
// run it and kavu-sc with the machine's root environment entry, and read the log that every copy
// of the service appends to.
class ServiceProgramTest : public ::testing::Test {
 protected:
  // The test service under the name `name` (its service name is its file name).
  std::string Program(const std::string& name) {
    // The copies go in a bin folder beside the machine root, not inside it.
    fs::path dir = ts1.root().parent_path() / "bin";
    fs::create_directories(dir);
    // copy_file with default options throws when the target exists, so each name can be copied
    // once per test.
    fs::copy_file(ProgramPath("kavu-test-service"), dir / name);
    return (dir / name).string();
  }
  RunResult Run(const std::string& program, const std::string& arg,
                std::vector<std::string> env = {}) {
    // env is taken by value, so the root entry is added to a copy and every run sees the temporary
    // machine whatever extra variables the test passes.
    env.push_back(ts1.machine().RootEnvironmentEntry());
    return RunProgram({program, arg}, env, kLimit);
  }
  RunResult Sc(std::vector<std::string> args) {
    // kavu-sc's path is put in front, so callers pass only the subcommand and its operands; an
    // empty list runs kavu-sc with no arguments, as the usage test needs.
    args.insert(args.begin(), ProgramPath("kavu-sc").string());
    return RunProgram(args, {ts1.machine().RootEnvironmentEntry()}, kLimit);
  }
  // A field of `kavu-sc query NAME`; empty when the query fails.
  std::string Query(const std::string& name, const std::string& field) {
    RunResult r = Sc({"query", name});
    if (r.exit_code != 0) return "";
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
      // For example the line "STATE: 4 RUNNING" with field "STATE" gives the text from index 5 + 2
      // = 7, "4 RUNNING".
      if (line.rfind(field + ": ", 0) == 0) return line.substr(field.size() + 2);
    }
    // A missing field also gives the empty string, the same as a failed query.
    return "";
  }
  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    // A missing log file reads as no lines.
    std::ifstream in(ts1.root() / "test-service.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Logged(const std::string& line) {
    std::vector<std::string> lines = Log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  ptrdiff_t LogIndex(const std::string& prefix) {
    std::vector<std::string> lines = Log();
    for (size_t i = 0; i < lines.size(); ++i) {
      // Tests pass prefixes ending in a blank, such as "start Base ", so a line for a longer name
      // that begins the same does not match.
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<ptrdiff_t>(i);
    }
    // -1 marks a line that never appeared; EXPECT_LT on two indexes is only meaningful when both
    // exist, hence the ASSERT_GE in the dependency test.
    return -1;
  }

  // reaper is built from ts1.machine(), so ts1 is declared first; members are destroyed in reverse
  // order, so the reaper's destructor runs while ts1 still exists.
  testing::TempMachine ts1;
  // The services run detached from the test; this ends whatever is left of them.
  testing::MachineReaper reaper{ts1.machine()};
};

TEST_F(ServiceProgramTest, InstallStartQueryStopRemove) {
  std::string program = Program("Beacon");
  RunResult install = Run(program, "/INSTALL");
  ASSERT_EQ(install.exit_code, 0);
  EXPECT_EQ(install.output, "Beacon: installed\n");
  // The queries below use "beacon", "Beacon" and "BEACON" for the service installed as Beacon, so
  // these checks expect names to match without regard to case.
  EXPECT_EQ(Query("beacon", "STATE"), "1 STOPPED");
  EXPECT_EQ(Query("beacon", "BINARY_PATH_NAME"), program);
  // AUTO_START because KAVU_TEST_DEMAND was not set when the test service installed itself.
  EXPECT_EQ(Query("beacon", "START_TYPE"), "2 AUTO_START");
  EXPECT_EQ(Query("beacon", "DISPLAY_NAME"), "Test service Beacon");

  // With --wait the state is expected to read RUNNING at once; starts without it are followed by
  // polling.
  ASSERT_EQ(Sc({"start", "BEACON", "--wait"}).exit_code, 0);
  EXPECT_EQ(Query("Beacon", "STATE"), "4 RUNNING");
  // stoi throws if the query fails and returns an empty string.
  pid_t pid = std::stoi(Query("Beacon", "PID"));
  EXPECT_TRUE(ProcessAlive(pid, 0));
  // Started in the system directory of its machine, with its ticks on the main thread.
  EXPECT_TRUE(Logged("start Beacon cwd=" + (ts1.root() / "system32").string() +
                     " root=" + ts1.root().string()));
  // The test service logs only its first tick, so one matching line is all there is.
  EXPECT_TRUE(WaitUntil([&] { return Logged("tick Beacon main"); }, kLimit));
  // Programs that the service starts must not inherit a blocked SIGTERM.
  EXPECT_EQ(SignalMask(pid, "SigBlk") & (1ull << (SIGTERM - 1)), 0u);
  // Starting a service that is already running exits 1.
  RunResult again = Sc({"start", "beacon"});
  EXPECT_EQ(again.exit_code, 1);

  ASSERT_EQ(Sc({"stop", "beacon", "--wait"}).exit_code, 0);
  EXPECT_EQ(Query("Beacon", "STATE"), "1 STOPPED");
  // After the stop the stored PID reads 0.
  EXPECT_EQ(Query("Beacon", "PID"), "0");
  EXPECT_TRUE(Logged("stop Beacon"));
  // The process can outlive the state change, so its end is awaited.
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid, 0); }, kLimit));
  // Stopping a stopped service also exits 1.
  EXPECT_EQ(Sc({"stop", "beacon"}).exit_code, 1);

  ASSERT_EQ(Sc({"remove", "beacon"}).exit_code, 0);
  EXPECT_EQ(Sc({"query", "Beacon"}).exit_code, 1);
}

// The test service's before_install returns true only when the manager reports that the service
// does not exist, so a second install must leave the first definition as it was.
TEST_F(ServiceProgramTest, ASecondInstallChangesNothing) {
  std::string program = Program("Beacon");
  ASSERT_EQ(Run(program, "/INSTALL").exit_code, 0);
  std::string before = Sc({"query", "Beacon"}).output;
  ASSERT_NE(before, "");

  // Other variables are given so that a second install that did take effect would change
  // DEPENDENCIES and START_TYPE.
  RunResult second = Run(program, "/install", {"KAVU_TEST_DEPENDS=Other", "KAVU_TEST_DEMAND=1"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.output, "");  // refused without a message
  // An install through kavu-sc under the same name in other case is refused too.
  RunResult by_hand = Sc({"install", "BEACON", "/bin/true", "--start", "disabled"});
  EXPECT_EQ(by_hand.exit_code, 1);
  EXPECT_EQ(Sc({"query", "Beacon"}).output, before);
}

TEST_F(ServiceProgramTest, AKilledServiceReadsAsStoppedAndStartsAgain) {
  std::string program = Program("Beacon");
  ASSERT_EQ(Run(program, "/INSTALL").exit_code, 0);
  ASSERT_EQ(Sc({"start", "Beacon", "--wait"}).exit_code, 0);
  pid_t pid = std::stoi(Query("Beacon", "PID"));
  ASSERT_GT(pid, 0);
  // SIGKILL cannot be caught, so on_stop never runs and no stop line is logged.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return Query("Beacon", "STATE") == "1 STOPPED"; }, kLimit));
  EXPECT_FALSE(Logged("stop Beacon"));

  ASSERT_EQ(Sc({"start", "Beacon", "--wait"}).exit_code, 0);
  // A new start runs a new process.
  EXPECT_NE(std::stoi(Query("Beacon", "PID")), pid);
  EXPECT_EQ(Sc({"stop", "Beacon", "--wait"}).exit_code, 0);
}

TEST_F(ServiceProgramTest, AWriteIntoAClosedPipeFailsAndTheServiceRunsOn) {
  std::string program = Program("Beacon");
  ASSERT_EQ(Run(program, "/INSTALL").exit_code, 0);
  // An empty Beacon.pipe in system32, the service's working directory, makes on_execute write into
  // a pipe with no reader.
  std::ofstream(ts1.root() / "system32" / "Beacon.pipe") << "";
  ASSERT_EQ(Sc({"start", "Beacon", "--wait"}).exit_code, 0);
  EXPECT_TRUE(WaitUntil([&] { return Logged("pipe Beacon EPIPE"); }, kLimit));
  // Still RUNNING after the failed write: the service was not ended by it.
  EXPECT_EQ(Query("Beacon", "STATE"), "4 RUNNING");
  EXPECT_EQ(Sc({"stop", "Beacon", "--wait"}).exit_code, 0);
  EXPECT_TRUE(Logged("stop Beacon"));
}

TEST_F(ServiceProgramTest, DependenciesStartFirstAndKeepTheirServiceRunning) {
  // Base is demand-start, so only Top's dependency on it starts it.
  ASSERT_EQ(Run(Program("Base"), "/INSTALL", {"KAVU_TEST_DEMAND=1"}).exit_code, 0);
  // The dependency is given in lowercase and is stored as given.
  ASSERT_EQ(Run(Program("Top"), "/INSTALL", {"KAVU_TEST_DEPENDS=base"}).exit_code, 0);
  EXPECT_EQ(Query("Top", "DEPENDENCIES"), "base");

  ASSERT_EQ(Sc({"start", "top", "--wait"}).exit_code, 0);
  EXPECT_EQ(Query("Base", "STATE"), "4 RUNNING");
  ASSERT_GE(LogIndex("start Base "), 0);
  EXPECT_LT(LogIndex("start Base "), LogIndex("start Top "));

  // Without --wait; stopping Base is refused while Top, which depends on it, runs.
  RunResult refused = Sc({"stop", "base"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(Query("Base", "STATE"), "4 RUNNING");
  // Top is stopped first, after which Base can stop.
  EXPECT_EQ(Sc({"stop", "top", "--wait"}).exit_code, 0);
  EXPECT_EQ(Sc({"stop", "base", "--wait"}).exit_code, 0);
}

TEST_F(ServiceProgramTest, AFailedStartReadsStoppedAndFailsItsDependents) {
  ASSERT_EQ(Run(Program("Base"), "/INSTALL").exit_code, 0);
  ASSERT_EQ(Run(Program("Top"), "/INSTALL", {"KAVU_TEST_DEPENDS=Base"}).exit_code, 0);
  // Base.fail in system32 makes the test service's on_start return false.
  std::ofstream(ts1.root() / "system32" / "Base.fail") << "";

  EXPECT_EQ(Sc({"start", "Base", "--wait"}).exit_code, 1);
  EXPECT_TRUE(WaitUntil([&] { return Query("Base", "STATE") == "1 STOPPED"; }, kLimit));
  // Top cannot start because its dependency failed, and its own on_start never ran.
  EXPECT_EQ(Sc({"start", "Top"}).exit_code, 1);
  EXPECT_EQ(Query("Top", "STATE"), "1 STOPPED");
  EXPECT_EQ(LogIndex("start Top "), -1);
}

TEST_F(ServiceProgramTest, BootStartsTheAutomaticServicesInDependencyOrder) {
  // Alpha sorts first but needs Omega; Lazy starts on demand only.
  ASSERT_EQ(Run(Program("Alpha"), "/INSTALL", {"KAVU_TEST_DEPENDS=Omega"}).exit_code, 0);
  ASSERT_EQ(Run(Program("Omega"), "/INSTALL").exit_code, 0);
  ASSERT_EQ(Run(Program("Lazy"), "/INSTALL", {"KAVU_TEST_DEMAND=1"}).exit_code, 0);

  // Services are reported by name: Alpha first; Omega was started as Alpha's dependency, so by its
  // own turn it is already running, and Lazy is not listed.
  RunResult boot = Sc({"boot"});
  EXPECT_EQ(boot.exit_code, 0);
  EXPECT_EQ(boot.output, "Alpha: started\nOmega: already running\n");
  EXPECT_TRUE(WaitUntil([&] { return Query("Alpha", "STATE") == "4 RUNNING"; }, kLimit));
  EXPECT_EQ(Query("Omega", "STATE"), "4 RUNNING");
  EXPECT_EQ(Query("Lazy", "STATE"), "1 STOPPED");
  EXPECT_LT(LogIndex("start Omega "), LogIndex("start Alpha "));

  // A second boot starts nothing and still exits 0.
  RunResult again = Sc({"boot"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.output, "Alpha: already running\nOmega: already running\n");
  EXPECT_EQ(Sc({"stop", "Alpha", "--wait"}).exit_code, 0);
  EXPECT_EQ(Sc({"stop", "Omega", "--wait"}).exit_code, 0);
}

TEST_F(ServiceProgramTest, UninstallStopsARunningServiceAndRemovesIt) {
  std::string program = Program("Beacon");
  ASSERT_EQ(Run(program, "/INSTALL").exit_code, 0);
  ASSERT_EQ(Sc({"start", "Beacon", "--wait"}).exit_code, 0);
  pid_t pid = std::stoi(Query("Beacon", "PID"));

  // /UNINSTALL on a running service stops it before removing it.
  RunResult uninstall = Run(program, "/UNINSTALL");
  EXPECT_EQ(uninstall.exit_code, 0);
  EXPECT_EQ(uninstall.output, "Beacon: removed\n");
  EXPECT_TRUE(Logged("stop Beacon"));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid, 0); }, kLimit));
  EXPECT_EQ(Sc({"query", "Beacon"}).exit_code, 1);
  // A second uninstall finds nothing and exits 1.
  EXPECT_EQ(Run(program, "/UNINSTALL").exit_code, 1);
}

TEST_F(ServiceProgramTest, StartsAtTheSameTimeRunOneProcess) {
  std::string program = Program("Beacon");
  ASSERT_EQ(Run(program, "/INSTALL").exit_code, 0);
  std::vector<std::string> start = {ProgramPath("kavu-sc").string(), "start", "Beacon"};
  std::vector<std::string> env = {ts1.machine().RootEnvironmentEntry()};
  // Three kavu-sc start commands run at once, without --wait.
  testing::ChildProcess a(start, env), b(start, env), c(start, env);
  std::vector<int> codes = {a.Wait(kLimit), b.Wait(kLimit), c.Wait(kLimit)};
  // Sorted, so the check does not depend on which child finished first.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1, 1}));  // one starts it, the others find it started
  EXPECT_TRUE(WaitUntil([&] { return Query("Beacon", "STATE") == "4 RUNNING"; }, kLimit));
  std::vector<std::string> log = Log();
  // Exactly one start line: only one process ran on_start.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("start Beacon ", 0) == 0; }),
            1);
  EXPECT_EQ(Sc({"stop", "Beacon", "--wait"}).exit_code, 0);
}

TEST_F(ServiceProgramTest, OtherCommandLinesAreUsageErrors) {
  std::string program = Program("Beacon");
  // /START is not a switch of the service program, so the run is a usage error.
  EXPECT_EQ(Run(program, "/START").exit_code, 2);
  EXPECT_EQ(Sc({}).exit_code, 2);
  EXPECT_EQ(Sc({"start"}).exit_code, 2);
  EXPECT_EQ(Sc({"install", "X", "/bin/true", "--start", "sometimes"}).exit_code, 2);
  // The query exit code is not checked, only that nothing is printed.
  EXPECT_EQ(Sc({"query"}).output, "");  // nothing installed
  // --root names the machine in place of KAVU_ROOT.
  RunResult other = RunProgram({ProgramPath("kavu-sc").string(), "--root", ts1.root().string(),
                                "install", "Named", "/bin/true"},
                               {"KAVU_ROOT="}, kLimit);
  // The environment names no root, so only --root can have led kavu-sc to the machine.
  EXPECT_EQ(other.exit_code, 0);
  // Read through the machine's environment, the install made with --root is found.
  EXPECT_EQ(Query("named", "BINARY_PATH_NAME"), "/bin/true");
}

}  // namespace
}  // namespace kavu::platform
