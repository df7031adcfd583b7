// kavu-winlogon as the terminal server sees it: a real host process under an Xvfb of the
// test's own, with a recording logon library, spoken to over the private pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/accounts/account_store.h"
#include "platform/desktop/x_desktop.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_processes.h"
#include "platform/winlogon/winlogon_protocol.h"
#include "platform/winlogon/wlx.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramPath;
using testing::WaitUntil;

constexpr char kWinlogonKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
// The Default desktop's display as the terminal server's reply to a logon names it.
const std::string kUserDisplay = ":77";

std::optional<WinlogonMessage> Receive(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ReceiveWinlogonMessage(fd);
}

std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// WlxLogoff came, and WlxShutdown was the last call.
bool LogsOffThenShutsDown(const std::vector<std::string>& calls) {
  return std::find(calls.begin(), calls.end(), "WlxLogoff") != calls.end() && !calls.empty() &&
         calls.back() == "WlxShutdown";
}

class WinlogonHostTest : public testing::XvfbFixture {
 protected:
  void SetUp() override {
    XvfbFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    machine_ =
        std::make_unique<Machine>(testing::MachineIn(dir_, testing::TempMachine::DefaultConfig()));
    SqliteRegistry reg(*machine_);
    ASSERT_EQ(
        WriteRegString(reg, Hive::kLocalMachine, kWinlogonKey, "GinaDLL", KAVU_RECORDING_GINA),
        kErrorSuccess);
    // The users the recording library logs on: a user's programs need an identity to run as.
    AccountStore accounts(*machine_, 1000);
    ASSERT_TRUE(accounts.AddUser("alice", "pw"));
    ASSERT_TRUE(accounts.AddUser("nobody", "pw"));
  }

  void TearDown() override {
    host_.reset();
    if (machine_) EndSessionProcesses(*machine_, 1, -1);
    if (fd_ >= 0) close(fd_);
    XvfbFixture::TearDown();
  }

  // Starts the host of session 1 with its Winlogon desktop on the test's display.
  void StartHost(const std::string& version, const std::string& box = "",
                 const std::vector<std::string>& extra_env = {}) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    fd_ = pair[0];
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> env = {machine_->RootEnvironmentEntry(),
                                    "KAVU_SESSION=1",
                                    DisplayEnvironmentEntry(),
                                    "QT_QPA_PLATFORM=xcb",
                                    "KAVU_TEST_GINA_RECORD=" + record().string(),
                                    "KAVU_TEST_GINA_VERSION=" + version,
                                    "KAVU_TEST_GINA_BOX=" + box};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    host_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{ProgramPath("kavu-winlogon").string(), "--session", "1",
                                 "--winlogon-display", display_name(), "--socket-fd",
                                 std::to_string(pair[1])},
        env);
    close(pair[1]);
  }

  fs::path record() const { return dir_.path() / "calls.txt"; }

  testing::TempDir dir_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<testing::ChildProcess> host_;
  int fd_ = -1;
};

TEST_F(WinlogonHostTest, DrivesTheLibraryInWinlogonsOrderForEachVersion) {
  struct Case {
    const char* version;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"10004",
       {"WlxNegotiate 10004", "WlxInitialize WinSta0", "WlxDisplaySASNotice", "WlxLoggedOutSAS 1",
        "credentials alice DOM secret",
        "WlxDisplayStatusMessage Applying your personal settings...",
        "WlxActivateUserShell Default", "environment DISPLAY=" + kUserDisplay,
        "WlxRemoveStatusMessage", "WlxDisplayStatusMessage Logging off...", "WlxLogoff",
        "WlxRemoveStatusMessage", "WlxShutdown"}},
      // 1.0 has neither status messages nor the client's credentials.
      {"10000",
       {"WlxNegotiate 10004", "WlxInitialize WinSta0", "WlxDisplaySASNotice", "WlxLoggedOutSAS 1",
        "WlxActivateUserShell Default", "environment DISPLAY=" + kUserDisplay, "WlxLogoff",
        "WlxShutdown"}},
  };
  for (const Case& c : cases) {
    fs::remove(record());
    ASSERT_NO_FATAL_FAILURE(StartHost(c.version));
    // Nothing happens past the initialisation before the connection's logon data.
    const std::vector<std::string> initialised = {"WlxNegotiate 10004", "WlxInitialize WinSta0"};
    EXPECT_TRUE(WaitUntil([&] { return Lines(record()) == initialised; }, 20s)) << c.version;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Lines(record()), initialised) << c.version;
    ASSERT_TRUE(
        SendWinlogonMessage(fd_, WinlogonConnect{"alice", "DOM", SecretText("secret"), "WS1"}));

    std::optional<WinlogonMessage> m = Receive(fd_, 20s);
    ASSERT_TRUE(m) << c.version;
    EXPECT_EQ(TypeOf(*m), WinlogonMessageType::kLoggedOn);
    const std::string user = c.version == std::string("10004") ? "alice" : "nobody";
    ASSERT_TRUE(std::holds_alternative<WinlogonLoggedOn>(*m));
    EXPECT_EQ(std::get<WinlogonLoggedOn>(*m).user, user);
    EXPECT_EQ(std::get<WinlogonLoggedOn>(*m).domain,
              c.version == std::string("10004") ? "DOM" : "");
    // The terminal server started the Default desktop for the logon: the shell gets its display.
    ASSERT_TRUE(SendWinlogonMessage(
        fd_, WinlogonLogonReply{WinlogonLogonReply::Kind::kStay, kUserDisplay}));
    m = Receive(fd_, 20s);
    ASSERT_TRUE(m);
    EXPECT_EQ(TypeOf(*m), WinlogonMessageType::kDesktop);
    ASSERT_TRUE(std::holds_alternative<WinlogonShowDesktop>(*m));
    EXPECT_EQ(std::get<WinlogonShowDesktop>(*m).desktop, WinlogonShowDesktop::Desktop::kDefault);

    // The session lasts while the user's shell does.
    pid_t shell = -1;
    ASSERT_TRUE(WaitUntil([&] {
      for (pid_t pid : SessionProcesses(*machine_, 1))
        if (pid != host_->pid()) shell = pid;
      return shell > 0;
    }));
    std::optional<WinlogonMessage> early = Receive(fd_, 500ms);
    EXPECT_FALSE(early) << c.version << ": the host sent " << static_cast<char>(TypeOf(*early))
                        << " while the shell runs";
    kill(shell, SIGTERM);
    m = Receive(fd_, 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(TypeOf(*m), WinlogonMessageType::kLoggedOff);
    EXPECT_EQ(host_->Wait(10s), 0);
    EXPECT_EQ(Lines(record()), c.calls) << c.version;
    close(fd_);
    fd_ = -1;
  }
}

// The pid a file holds once it is there; -1 when it does not come.
pid_t PidFrom(const fs::path& file) {
  pid_t pid = -1;
  WaitUntil(
      [&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
      },
      20s);
  return pid;
}

// Killed when the test ends, however it ends.
struct KilledAtEnd {
  ~KilledAtEnd() {
    for (pid_t pid : pids)
      if (pid > 0) kill(pid, SIGKILL);
  }
  std::vector<pid_t> pids;
};

// The session is its programs and what they leave behind: a shell that starts a child and exits
// leaves the session running in that child, whether or not the child keeps the session's
// environment, and the session ends when the child does; a helper that the library started
// before the logon does not keep it.
TEST_F(WinlogonHostTest, TheSessionLastsWhileTheUsersProgramsOrWhatTheyLeftBehindRun) {
  struct Case {
    const char* name;
    const char* shell;  // writes its child's pid to the file that follows
    bool helper;
  };
  const Case cases[] = {
      {"a child left behind, beside a helper of the logon", "/bin/sleep 300 & echo $! >", true},
      {"a child left behind without the session's environment", "env -i /bin/sleep 300 & echo $! >",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KilledAtEnd killed;
    const fs::path child_file = dir_.path() / "child.pid", helper_file = dir_.path() / "helper.pid";
    fs::remove(child_file);
    fs::remove(helper_file);
    fs::remove(record());
    std::vector<std::string> env = {std::string("KAVU_TEST_GINA_SHELL=") + c.shell + "'" +
                                    child_file.string() + "'"};
    if (c.helper) env.push_back("KAVU_TEST_GINA_HELPER=" + helper_file.string());
    ASSERT_NO_FATAL_FAILURE(StartHost("10004", "", env));
    if (c.helper) {
      killed.pids.push_back(PidFrom(helper_file));
      ASSERT_GT(killed.pids.back(), 0) << "no helper";
    }
    ASSERT_TRUE(SendWinlogonMessage(fd_, WinlogonConnect{"alice", "", SecretText("pw"), "WS1"}));
    std::optional<WinlogonMessage> m = Receive(fd_, 20s);
    ASSERT_TRUE(m);
    ASSERT_EQ(TypeOf(*m), WinlogonMessageType::kLoggedOn);
    ASSERT_TRUE(SendWinlogonMessage(
        fd_, WinlogonLogonReply{WinlogonLogonReply::Kind::kStay, kUserDisplay}));
    m = Receive(fd_, 20s);
    ASSERT_TRUE(m);
    EXPECT_EQ(TypeOf(*m), WinlogonMessageType::kDesktop);

    const pid_t child = PidFrom(child_file);
    ASSERT_GT(child, 0) << "the shell did not start its child";
    killed.pids.push_back(child);
    // The shell has gone; its child is the session now.
    std::optional<WinlogonMessage> early = Receive(fd_, 2s);
    EXPECT_FALSE(early) << "the host sent " << static_cast<char>(TypeOf(*early))
                        << " while the child runs";
    EXPECT_EQ(kill(child, 0), 0);
    kill(child, SIGTERM);
    m = Receive(fd_, 10s);
    ASSERT_TRUE(m) << "the session outlived its last program";
    EXPECT_EQ(TypeOf(*m), WinlogonMessageType::kLoggedOff);
    EXPECT_EQ(host_->Wait(10s), 0);
    EXPECT_TRUE(LogsOffThenShutsDown(Lines(record())));
    close(fd_);
    fd_ = -1;
  }
}

TEST_F(WinlogonHostTest, ATerminalServerLogOffOrAMovedLogonEndsTheSession) {
  // Told to log off while the shell runs.
  ASSERT_NO_FATAL_FAILURE(StartHost("10004"));
  ASSERT_TRUE(SendWinlogonMessage(fd_, WinlogonConnect{"alice", "", SecretText("pw"), "WS1"}));
  ASSERT_TRUE(Receive(fd_, 20s));
  ASSERT_TRUE(SendWinlogonMessage(
      fd_, WinlogonLogonReply{WinlogonLogonReply::Kind::kStay, display_name()}));
  ASSERT_TRUE(Receive(fd_, 20s));  // the Default desktop
  ASSERT_TRUE(SendWinlogonMessage(fd_, WinlogonLogoff{}));
  std::optional<WinlogonMessage> m = Receive(fd_, 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(TypeOf(*m), WinlogonMessageType::kLoggedOff);
  EXPECT_EQ(host_->Wait(10s), 0);
  std::vector<std::string> calls = Lines(record());
  EXPECT_TRUE(LogsOffThenShutsDown(calls));
  close(fd_);
  fd_ = -1;
  EndSessionProcesses(*machine_, 1, -1);

  // The connection moved to another session of the user, or this session cannot go on (its
  // Default desktop did not start): no shell here.
  using Kind = WinlogonLogonReply::Kind;
  for (const auto& [reply, name] :
       {std::pair{Kind::kMoved, "moved"}, std::pair{Kind::kEnded, "ended"}}) {
    fs::remove(record());
    ASSERT_NO_FATAL_FAILURE(StartHost("10004"));
    ASSERT_TRUE(SendWinlogonMessage(fd_, WinlogonConnect{"alice", "", SecretText("pw"), "WS1"}));
    ASSERT_TRUE(Receive(fd_, 20s));
    ASSERT_TRUE(SendWinlogonMessage(fd_, WinlogonLogonReply{reply, ""}));
    m = Receive(fd_, 10s);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(TypeOf(*m), WinlogonMessageType::kLoggedOff) << name;
    EXPECT_EQ(host_->Wait(10s), 0) << name;
    calls = Lines(record());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "WlxActivateUserShell Default"), 0) << name;
    EXPECT_TRUE(LogsOffThenShutsDown(calls)) << name;
    close(fd_);
    fd_ = -1;
    EndSessionProcesses(*machine_, 1, -1);
  }
}

TEST_F(WinlogonHostTest, MessageBoxesAreWindowsThatTimeOutOrEndWithTheSession) {
  auto connect = [&] {
    return SendWinlogonMessage(fd_, WinlogonConnect{"alice", "", SecretText("pw"), "WS1"});
  };
  auto box = [&]() -> std::optional<WindowFacts> {
    std::string error;
    std::unique_ptr<XDesktop> desktop = XDesktop::Open(display_name(), &error);
    if (!desktop) return std::nullopt;
    for (const WindowFacts& w : desktop->TopLevelWindows())
      if (w.title == "Recorder" && w.visible) return w;
    return std::nullopt;
  };
  auto recorded = [&](const std::string& line) {
    std::vector<std::string> calls = Lines(record());
    return std::find(calls.begin(), calls.end(), line) != calls.end();
  };

  // With a time set, the box closes by itself and the logon goes on.
  ASSERT_NO_FATAL_FAILURE(StartHost("10004", "timeout"));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(WaitUntil([&] { return box().has_value(); }, 20s)) << "no message box";
  std::optional<WinlogonMessage> m = Receive(fd_, 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(TypeOf(*m), WinlogonMessageType::kLoggedOn);
  EXPECT_TRUE(recorded("message box " + std::to_string(WLX_DLG_INPUT_TIMEOUT)));
  ASSERT_TRUE(SendWinlogonMessage(fd_, WinlogonLogoff{}));
  EXPECT_EQ(host_->Wait(10s), 0);
  close(fd_);
  fd_ = -1;
  EndSessionProcesses(*machine_, 1, -1);

  // Without one it stays until the session ends, which closes it.
  fs::remove(record());
  ASSERT_NO_FATAL_FAILURE(StartHost("10004", "wait"));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(WaitUntil([&] { return box().has_value(); }, 20s)) << "no message box";
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(box()) << "the box went by itself";
  ASSERT_TRUE(SendWinlogonMessage(fd_, WinlogonLogoff{}));
  m = Receive(fd_, 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(TypeOf(*m), WinlogonMessageType::kLoggedOff);
  EXPECT_EQ(host_->Wait(10s), 0);
  EXPECT_TRUE(recorded("message box " + std::to_string(WLX_DLG_USER_LOGOFF)));
  EXPECT_FALSE(recorded("WlxActivateUserShell Default"));
  EXPECT_EQ(Lines(record()).back(), "WlxShutdown");
}

}  // namespace
}  // namespace kavu::platform
