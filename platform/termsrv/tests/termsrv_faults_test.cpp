// kavu-termsrv when it is stopped with sessions, killed, restarted after a kill, when its log
// pipe closes and when a session's window manager dies; with real RDP clients.
#include <freerdp/error.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/accounts/account_store.h"
#include "platform/desktop/x_display.h"
#include "platform/perfdata/proc_processes.h"
#include "platform/services/service_status.h"
#include "platform/sessions/channel_protocol.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "platform/termsrv/termsrv_config.h"
#include "platform/termsrv/tests/termsrv_machine.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/rdp_test_client.h"
#include "tests/support/temp_machine.h"
#include "tests/support/terminal_server.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramPath;
using testing::RunProgram;
using testing::RunResult;
using testing::WaitUntil;

// Resolves /proc/<pid>/exe; with the error_code overload a gone or unreadable process gives an
// empty path instead of an exception, so comparisons with program paths simply fail.
std::string Exe(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Alive and not a zombie that only waits for the machine's init to reap it.
bool Lives(pid_t pid) {
  // The first line of /proc/<pid>/stat; it reads empty when the file cannot be opened, which is
  // how a process that has gone looks here.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the command name in parentheses, e.g. "812 (Xvfb) S 1 ..." counts as
  // living and "812 (Xvfb) Z 1 ..." does not.
  return !line.empty() && line.find(") Z ") == std::string::npos;
}

// Whether SIGTERM is among the signals the process ignores ("SigIgn:" of its status, in hex).
bool IgnoresTerm(pid_t pid) {
  // Reads the status file line by line; only the line that starts with "SigIgn:" matters.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // substr(7) drops the "SigIgn:" label and stoull skips the tab before the hex mask; bit n-1
    // stands for signal n, so with SIGTERM being 15 a mask of 0x4000 has bit 14 set and gives
    // true.
    if (line.rfind("SigIgn:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
  }
  // No SigIgn line, as for a process that has gone, counts as not ignoring.
  return false;
}

// Used in failure messages: one line per pid with its executable, blank for a process already
// gone.
std::string Describe(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) out += std::to_string(pid) + " " + Exe(pid) + "\n";
  return out;
}

// Each test gets a fresh machine with three accounts sharing the password "secret"; the
// TermsrvMachine base supplies machine_, reaper_, dir_, Sc, Log and the session lookups.
class TermsrvFaultsTest : public ::testing::Test, protected TermsrvMachine {
 protected:
  void SetUp() override {
    // Account creation uses ASSERT inside MakeMachine, so a failure there ends SetUp and with it
    // the test.
    MakeMachine({{"alice", "secret"}, {"bob", "secret"}, {"carol", "secret"}});
  }

  void TearDown() override {
    // Processes the test held with SIGSTOP are killed first, since SIGKILL ends a process even
    // while it is stopped; then the clients go, then the service, and last the reaper ends
    // whatever the machine still runs.
    for (pid_t pid : stopped_) kill(pid, SIGKILL);
    clients_.clear();
    // Only a test that installed the service stops it; the tests that run the server in the
    // foreground never set installed_.
    if (installed_) Sc({"stop", kTermServiceName, "--wait"});
    reaper_.reset();
  }

  void StartService() {
    // Install runs only once per test, so the restart test can call StartService a second time and
    // only start the service again.
    if (!installed_) {
      RunResult install = RunProgram({ProgramPath("kavu-termsrv").string(), "/INSTALL"},
                                     {machine_->RootEnvironmentEntry()}, 20s);
      ASSERT_EQ(install.exit_code, 0) << install.output;
      installed_ = true;
    }
    RunResult start = Sc({"start", kTermServiceName, "--wait"});
    ASSERT_EQ(start.exit_code, 0) << start.output;
    // The service counts as ready once its RDP port accepts; the service log is attached when it
    // never does.
    ASSERT_TRUE(testing::WaitUntilListening(machine_->address(), 3389)) << Log();
  }

  // The pid the status file records; the restart test waits for it to read 0 after the kill.
  pid_t ServicePid() const { return ServiceStatusFile(*machine_, kTermServiceName).Read().pid; }

  // The session's kavu-winlogon process, or -1 when the scan does not see one.
  pid_t Host(uint32_t id) const {
    for (pid_t pid : SessionProcesses(*machine_, id)) {
      if (Exe(pid) == ProgramPath("kavu-winlogon")) return pid;
    }
    return -1;
  }

  // The machine's live processes other than the test's own.
  std::vector<pid_t> Leftovers() const {
    std::vector<pid_t> out;
    // Zombies are left out through Lives, and so is the test's own process.
    for (pid_t pid : testing::MachineProcesses(*machine_)) {
      if (pid != getpid() && Lives(pid)) out.push_back(pid);
    }
    return out;
  }

  // The window managers of the machine on `display`.
  std::vector<pid_t> WindowManagers(const std::string& display) const {
    // Processes whose environment cannot be read are skipped, so one that ends during the scan
    // drops out instead of failing.
    std::vector<pid_t> out;
    for (pid_t pid : Leftovers()) {
      std::string value;
      // The executable's file name must be openbox and its DISPLAY must match exactly, so window
      // managers of the other desktop or of other sessions are not counted.
      if (fs::path(Exe(pid)).filename() == "openbox" &&
          perf::ProcessEnvironmentValue(pid, "DISPLAY", &value) && value == display)
        out.push_back(pid);
    }
    return out;
  }

  // `user` logged on in session `id` with the colour window as its program, connected.
  testing::RdpTestClient* LogOn(const std::string& user, uint32_t id,
                                const std::string& shell = ColorWindowLine()) {
    // Lossless 640x480 without RemoteFX, so WaitForPixel can require the exact colour.
    testing::RdpClientOptions o;
    o.host = machine_->address();
    o.user = user;
    o.password = "secret";
    o.shell = shell;
    o.width = 640;
    o.height = 480;
    o.remote_fx = false;
    auto client = std::make_unique<testing::RdpTestClient>(o);
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion cannot return a pointer; callers check
    // HasFailure after their logons.
    EXPECT_TRUE(client->Connect(20s, &error)) << error;
    // The centre of the colour window, which the session's program draws in orange once it runs.
    EXPECT_TRUE(client->WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 30s))
        << user << "\n"
        << Log();
    // The caller names the id: the tests log users on one after another and expect ids 1, 2 and 3
    // in that order.
    EXPECT_TRUE(WaitUntil([&] { return SessionState(id, ConnectState::kActive); }, 20s))
        << user << " is not in session " << id << "\n"
        << Log();
    // clients_ owns every client, so each one stays connected until TearDown clears the list.
    clients_.push_back(std::move(client));
    return clients_.back().get();
  }

  // Owns the clients LogOn made; cleared in TearDown before the service is stopped.
  std::vector<std::unique_ptr<testing::RdpTestClient>> clients_;
  std::vector<pid_t> stopped_;  // stopped by the test: killed when it ends
  // Set by the first StartService; TearDown stops the service only when it is set.
  bool installed_ = false;
};

// Two test clients, plus stock xfreerdp as carol when it is installed; the stop must end within 10
// s, tell each client the log-off came from the server, and leave neither a session record nor a
// process.
TEST_F(TermsrvFaultsTest, AStopWithConnectedSessionsLogsThemOffAndEndsTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  testing::RdpTestClient* alice = LogOn("alice", 1);
  testing::RdpTestClient* bob = LogOn("bob", 2);
  ASSERT_FALSE(HasFailure());
  // And stock xfreerdp, on a display of the test's own.
  std::unique_ptr<XDisplay> client_display;
  std::unique_ptr<testing::ChildProcess> xfreerdp;
  // Without xfreerdp the test goes on with the two sessions of the test client.
  if (access("/usr/bin/xfreerdp", X_OK) == 0) {
    DisplayOptions options;
    // A display with no window manager, belonging to the test and not to the machine.
    options.window_manager = false;
    ASSERT_NO_FATAL_FAILURE(testing::StartTestDisplay(options, &client_display));
    fs::create_directories(dir_.path() / "client-home");
    xfreerdp = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/xfreerdp", "/v:" + machine_->address() + ":3389",
                                 "/u:carol", "/p:secret", "/shell:" + ColorWindowLine(),
                                 "/cert:ignore", "/size:800x600", "-grab-keyboard"},
        std::vector<std::string>{"DISPLAY=" + client_display->name(),
                                 "HOME=" + (dir_.path() / "client-home").string()});
    // Session 3, because alice and bob already hold 1 and 2.
    ASSERT_TRUE(WaitUntil([&] { return SessionState(3, ConnectState::kActive); }, 30s)) << Log();
  }
  // The floor of ten only proves that the sessions' processes have started before the stop is
  // sent.
  ASSERT_TRUE(WaitUntil([&] { return Leftovers().size() >= 10u; }, 10s)) << Describe(Leftovers());

  // Only the stop command is timed; 10 s is the wait hint the failure message names.
  const auto start = std::chrono::steady_clock::now();
  RunResult stop = Sc({"stop", kTermServiceName, "--wait"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(stop.exit_code, 0) << stop.output << Log();
  EXPECT_LT(took, 10s) << "the stop took longer than the service's wait hint";
  EXPECT_EQ(ServiceStatusFile(*machine_, kTermServiceName).Read().state, kServiceStopped);

  // Only the test clients report an error code; for xfreerdp the test only waits for the process
  // to exit.
  for (testing::RdpTestClient* client : {alice, bob}) {
    ASSERT_TRUE(client->WaitForEnd(10s));
    EXPECT_EQ(client->error_info(), static_cast<uint32_t>(ERRINFO_RPC_INITIATED_LOGOFF));
  }
  if (xfreerdp) {
    EXPECT_TRUE(WaitUntil([&] { return !xfreerdp->running(); }, 10s));
  }
  // After the stop, neither session record may remain.
  EXPECT_TRUE(SessionTable(*machine_).List().empty());
  // An empty list means the service process has gone as well.
  EXPECT_TRUE(WaitUntil([&] { return Leftovers().empty(); }, 10s)) << Describe(Leftovers());
}

// Every machine process except the service is stopped with SIGSTOP, so no session can take part in
// its own log-off and the service must end their processes itself within the hint.
TEST_F(TermsrvFaultsTest, AStopEndsTheProcessesOfSessionsThatDoNotLogOffInTime) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  LogOn("alice", 1);
  LogOn("bob", 2);
  ASSERT_FALSE(HasFailure());
  // 13 is the service plus six processes for each of the two sessions.
  ASSERT_TRUE(WaitUntil([&] { return Leftovers().size() >= 13u; }, 10s)) << Describe(Leftovers());
  // Hosts, programs, X servers and window managers that answer nothing.
  const pid_t service = ServicePid();
  // The service is left running, since it has to carry out the stop.
  for (pid_t pid : Leftovers()) {
    // kill fails for a process that has already gone; such a pid is skipped.
    if (pid == service || kill(pid, SIGSTOP) != 0) continue;
    // Recorded so TearDown kills them if the test ends before the stop does.
    stopped_.push_back(pid);
  }

  const auto start = std::chrono::steady_clock::now();
  RunResult stop = Sc({"stop", kTermServiceName, "--wait"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(stop.exit_code, 0) << stop.output << Log();
  // The stop has to come back within the hint even though no session answers.
  EXPECT_LT(took, 10s) << "the stop took longer than the service's wait hint";
  EXPECT_TRUE(WaitUntil([&] { return Leftovers().empty(); }, 10s)) << Describe(Leftovers());
  EXPECT_TRUE(SessionTable(*machine_).List().empty());
}

// The server runs in the foreground with a one-second stop limit, so the stopped sessions run past
// it; the server must then end their processes and exit with 0 within 10 s.
TEST_F(TermsrvFaultsTest, AStopPastItsLimitEndsWhatTheSessionsHoldByPidWithinTheHint) {
  // In the foreground, with a limit short enough for sessions that answer nothing to pass it.
  const fs::path output = dir_.path() / "termsrv.out";
  std::unique_ptr<testing::ChildProcess> server;
  // The server's output goes to a file in the test folder; the log line checked below is read from
  // it.
  ASSERT_NO_FATAL_FAILURE(testing::StartTerminalServer(*machine_, &server, output.string(),
                                                       {"--stop-limit-ms", "1000"}));
  LogOn("alice", 1);
  LogOn("bob", 2);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(WaitUntil([&] { return Leftovers().size() >= 13u; }, 10s)) << Describe(Leftovers());
  for (pid_t pid : Leftovers()) {
    // The server itself is not stopped, so it can take the SIGTERM below.
    if (pid == server->pid() || kill(pid, SIGSTOP) != 0) continue;
    stopped_.push_back(pid);
  }

  // SIGTERM stands for the stop a service manager sends.
  ASSERT_EQ(kill(server->pid(), SIGTERM), 0);
  // Wait returns the exit code, so a time-out and a non-zero exit both fail here.
  EXPECT_EQ(server->Wait(10s), 0) << "no exit within the wait hint\n"
                                  << testing::ReadFileText(output);
  const std::string log = testing::ReadFileText(output);
  // The 1000 ms limit shows up in this line as "1 s".
  EXPECT_NE(log.find("did not log off within 1 s: their processes are ended"), std::string::npos)
      << log;
  EXPECT_TRUE(WaitUntil([&] { return Leftovers().empty(); }, 10s)) << Describe(Leftovers());
  EXPECT_TRUE(SessionTable(*machine_).List().empty());
}

// All three sessions run the colour window with ignore-term, so SIGTERM alone does not end them
// and the stop has to go further within the hint.
TEST_F(TermsrvFaultsTest, AStopEndsSessionsWhoseProgramsIgnoreTermWithinTheWaitHint) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::vector<std::string> users = {"alice", "bob", "carol"};
  std::vector<testing::RdpTestClient*> clients;
  // Ids go from 1, matching users by index: alice 1, bob 2, carol 3.
  for (uint32_t id = 1; id <= users.size(); ++id)
    clients.push_back(LogOn(users[id - 1], id, ColorWindowLine(kOrange, true)));
  ASSERT_FALSE(HasFailure());
  std::vector<pid_t> programs;
  // The programs are recorded before the stop, so the checks after it can look at these pids.
  for (uint32_t id = 1; id <= users.size(); ++id) {
    const pid_t program = SessionProgram(id);
    ASSERT_GT(program, 0) << "session " << id << "\n" << Describe(Leftovers());
    // A precondition: a program that still takes SIGTERM would let the test pass without proving
    // anything.
    ASSERT_TRUE(IgnoresTerm(program)) << "the program of session " << id << " takes SIGTERM";
    programs.push_back(program);
  }

  const auto start = std::chrono::steady_clock::now();
  RunResult stop = Sc({"stop", kTermServiceName, "--wait"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(stop.exit_code, 0) << stop.output << Log();
  EXPECT_LT(took, 10s) << "the stop took longer than the service's wait hint\n" << Log();
  EXPECT_EQ(ServiceStatusFile(*machine_, kTermServiceName).Read().state, kServiceStopped);
  // Each client has to learn that the log-off came from the server.
  for (testing::RdpTestClient* client : clients) {
    ASSERT_TRUE(client->WaitForEnd(10s));
    EXPECT_EQ(client->error_info(), static_cast<uint32_t>(ERRINFO_RPC_INITIATED_LOGOFF));
  }
  // Lives, not WaitUntil: each program must be gone once the clients have ended.
  for (pid_t program : programs) EXPECT_FALSE(Lives(program)) << program << " outlived the stop";
  EXPECT_TRUE(SessionTable(*machine_).List().empty());
  EXPECT_TRUE(WaitUntil([&] { return Leftovers().empty(); }, 10s)) << Describe(Leftovers());
}

// The server dies by SIGKILL, with no chance to log anything off; every process of its sessions
// must still go within 20 s.
TEST_F(TermsrvFaultsTest, KillingTheServerEndsEveryProcessOfItsSessions) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // The nested conditional maps ids 1, 2 and 3 to alice, bob and carol.
  for (uint32_t id : {1u, 2u, 3u}) LogOn(id == 1 ? "alice" : id == 2 ? "bob" : "carol", id);
  ASSERT_FALSE(HasFailure());
  // The service, and per session two X servers, two window managers, a host and a program.
  ASSERT_TRUE(WaitUntil([&] { return Leftovers().size() >= 19u; }, 10s)) << Describe(Leftovers());

  // SIGKILL cannot be caught, so whatever ends the sessions' processes does not run inside the
  // server.
  ASSERT_EQ(kill(ServicePid(), SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return Leftovers().empty(); }, 20s))
      << "left after the server died:\n"
      << Describe(Leftovers());
}

// A SIGKILLed server leaves its session record, the channel socket, the X servers' folders and two
// held processes; the next start must clear all of them, and a new logon must then get session 1
// with a new program.
TEST_F(TermsrvFaultsTest, ARestartAfterAKillClearsWhatTheDeadServerLeft) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  LogOn("alice", 1);
  ASSERT_FALSE(HasFailure());
  // A scan of /proc may miss a process while others come and go: scans until both are seen.
  pid_t program = -1, host = -1;
  // Two separate waits: each lambda keeps its last result, so both pids come out of their loops.
  ASSERT_TRUE(WaitUntil([&] { return (program = SessionProgram(1)) > 0; }, 10s));
  // Host may need several scans for the same reason the comment above gives.
  ASSERT_TRUE(WaitUntil([&] { return (host = Host(1)) > 0; }, 10s));
  // Held stopped, they cannot end with their server: what a dead server may leave behind.
  for (pid_t pid : {host, program}) {
    // Kept stopped so they outlive the server.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    stopped_.push_back(pid);
  }
  // The X servers' folders: where their logs go.
  std::vector<fs::path> folders;
  // Each Xvfb's standard output is its log file, so the folder holding it is one of the X servers'
  // folders; session 1 has two X servers, hence two folders.
  ASSERT_TRUE(WaitUntil(
      [&] {
        folders.clear();
        for (pid_t pid : Leftovers()) {
          std::error_code ec;
          // An error (a process gone, or no readable fd 1) leaves ec set, and that process is
          // skipped.
          fs::path log = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec);
          if (fs::path(Exe(pid)).filename() == "Xvfb" && !ec) folders.push_back(log.parent_path());
        }
        // The list is rebuilt on every try, so a partial scan is never kept.
        return folders.size() == 2u;
      },
      10s));
  // Precondition for the check after the restart.
  ASSERT_TRUE(fs::exists(ChannelSocketPath(*machine_, 1)));

  // The kill comes after everything to be checked has been recorded.
  ASSERT_EQ(kill(ServicePid(), SIGKILL), 0);
  // A pid of 0 shows the status file no longer names a running server.
  ASSERT_TRUE(WaitUntil([&] { return ServicePid() == 0; }, 10s));
  // The record the dead server left is what the restart has to clear.
  ASSERT_TRUE(SessionState(1, ConnectState::kActive)) << "the dead server's record is gone";
  // The stopped program outlived its server, which is the state to be cleared.
  ASSERT_TRUE(Lives(program));

  // installed_ is already set, so this only starts the service again.
  ASSERT_NO_FATAL_FAILURE(StartService());
  // The dead server's sessions do not carry over into the new one.
  EXPECT_TRUE(SessionTable(*machine_).List().empty());
  // The channel socket of session 1 must be removed on start.
  EXPECT_FALSE(fs::exists(ChannelSocketPath(*machine_, 1)));
  // The X servers' folders recorded before the kill must be gone.
  for (const fs::path& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder;
  // The stopped host and program are ended even though they could not react.
  EXPECT_TRUE(WaitUntil([&] { return !Lives(program) && !Lives(host); }, 10s))
      << Describe(Leftovers());

  // A new logon of the same account gets a session of its own, with a program of its own.
  LogOn("alice", 1);
  // Session id 1 again, since the restart emptied the table.
  pid_t fresh = -1;
  EXPECT_TRUE(WaitUntil([&] { return (fresh = SessionProgram(1)) > 0; }, 10s));
  // A different pid shows the new session started its own program and did not pick up the old one.
  EXPECT_NE(fresh, program);
  // Only the new session is listed.
  EXPECT_EQ(SessionTable(*machine_).List().size(), 1u);
}

// bash runs the server with its stderr going into a process substitution; head -c 1 reads one byte
// and exits, leaving the pipe with no reader, so every later write by the server meets a closed
// pipe; exec makes the server take over bash's pid.
TEST_F(TermsrvFaultsTest, AServerWhoseLogPipeClosesKeepsServing) {
  // The reader of the server's output takes its first byte and goes.
  testing::ChildProcess server(
      {"/bin/bash", "-c",
       "exec " + ProgramPath("kavu-termsrv").string() + " --run 2> >(head -c 1 >/dev/null)"},
      {machine_->RootEnvironmentEntry()});
  // Nothing is installed here; the server only has to listen.
  ASSERT_TRUE(testing::WaitUntilListening(machine_->address(), 3389));
  // Each logon writes lines into the closed pipe.
  LogOn("alice", 1);
  // Checked after each logon, because each one writes more lines into the closed pipe.
  EXPECT_TRUE(server.running()) << "the server died of its closed log pipe";
  LogOn("bob", 2);
  EXPECT_TRUE(server.running());
}

// The session's window manager is killed with SIGKILL; within 20 s exactly one window manager must
// run on the same display again, under a new pid.
TEST_F(TermsrvFaultsTest, AWindowManagerThatDiesIsStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  LogOn("alice", 1);
  ASSERT_FALSE(HasFailure());
  // Only session 1's Default desktop is watched.
  const std::string display = SessionTable(*machine_).Find(1)->default_display;
  std::vector<pid_t> managers;
  // Exactly one window manager must be found before the kill, so the new one can be told apart.
  ASSERT_TRUE(WaitUntil([&] { return (managers = WindowManagers(display)).size() == 1u; }, 10s))
      << Describe(Leftovers());
  // SIGKILL, so the window manager cannot end in any orderly way.
  ASSERT_EQ(kill(managers[0], SIGKILL), 0);
  std::vector<pid_t> again;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The list is read again on every try, until a single new window manager shows.
        again = WindowManagers(display);
        // Exactly one, under a pid other than the killed one; a pid reused by the restart would
        // not be recognised.
        return again.size() == 1u && again[0] != managers[0];
      },
      20s))
      << "no window manager on " << display << " after the first was killed";
}

}  // namespace
}  // namespace kavu::platform
