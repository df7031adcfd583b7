/*
 * Builds a fresh emulated terminal-server machine for each test, adds the user alice, starts the
 * server and connects an RDP test client whose session 1 the tests then probe. SetUp creates
 * machine_ first, then the reaper, the account and the server. TearDown stops the server before
 * dropping the reaper. SessionDisplay, SessionEnvironment and Running read state that the server
 * writes for a session, so they follow Connect. SessionChild spawns a program with a given
 * environment and stops it when destroyed.
 */
#include "session/tests/session_road.h"

#include "platform/accounts/account_store.h"
#include "platform/desktop/child_process.h"
#include "platform/perfdata/program_name.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "session/handler_settings.h"
#include "tests/support/terminal_server.h"

namespace kavu::session {

using namespace std::chrono_literals;
using testing::ProgramPath;
using testing::WaitUntil;

namespace {

// Connect waits this long for session 1 to become active, and SessionDisplay waits as long for the
// desktop's display to be recorded.
constexpr std::chrono::seconds kSessionStartLimit{60};

}  // namespace

void SessionRoadTest::UseLogonLibrary(const std::vector<std::string>& ignored) {
  platform::SqliteRegistry registry(*machine_);
  // ASSERT_EQ inside a void method only returns from this method, so callers see a failure through
  // HasFatalFailure or ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(platform::WriteRegString(registry, platform::Hive::kLocalMachine,
                                     "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                                     "GinaDLL", "kavu.dll"),
            platform::kErrorSuccess);
  // Each ignored program becomes a value named after it, set to "1", under kIgnoreAppsKey.
  for (const std::string& program : ignored) {
    ASSERT_EQ(platform::WriteRegString(registry, platform::Hive::kLocalMachine, kIgnoreAppsKey,
                                       program, "1"),
              platform::kErrorSuccess);
  }
}

void SessionRoadTest::SetUp() {
  // GTEST_SKIP in SetUp also keeps the test body from running.
  if (platform::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  if (platform::FindProgram("openbox").empty()) GTEST_SKIP() << "openbox is not installed";
  platform::MachineConfig config;
  config.name = "TS1";
  // os_version_ is read here, so a derived fixture must set it before this SetUp runs.
  config.address = testing::UniqueServerAddress();
  config.os_version = os_version_;
  machine_ = std::make_unique<platform::Machine>(testing::MachineIn(dir_, config));
  // The reaper takes *machine_, so it is made after the machine and reset in TearDown while the
  // machine still exists.
  reaper_ = std::make_unique<testing::MachineReaper>(*machine_);
  platform::AccountStore accounts(*machine_, 1000);
  ASSERT_TRUE(accounts.AddUser(kUser, kPassword));
  // A fatal failure inside StartTerminalServer returns from SetUp, so the body never runs without
  // a server.
  ASSERT_NO_FATAL_FAILURE(testing::StartTerminalServer(*machine_, &server_));
}

void SessionRoadTest::TearDown() {
  // server_ is null when SetUp skipped or failed before starting it.
  if (server_) server_->Stop();
  server_.reset();
  reaper_.reset();
}

std::unique_ptr<testing::RdpTestClient> SessionRoadTest::Connect(const std::string& shell,
                                                                 bool seamless) {
  testing::RdpClientOptions o;
  o.host = machine_->address();
  o.user = kUser;
  o.password = kPassword;
  o.shell = shell;
  o.width = 800;
  o.height = 600;
  o.remote_fx = false;
  if (seamless) o.channels = {"SEAMLES"};
  auto client = std::make_unique<testing::RdpTestClient>(o);
  std::string error;
  // EXPECT rather than ASSERT because this method returns a value; a failed connect still goes on
  // to the waits, which then time out.
  EXPECT_TRUE(client->Connect(20s, &error)) << error;
  // The logon starts the session's X server, window manager and Winlogon host: on one busy
  // processor that alone can take twenty seconds.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // A new SessionTable is read on each poll so the state the server last wrote is seen; only
        // session 1 is checked.
        std::optional<platform::SessionInfo> s = platform::SessionTable(*machine_).Find(1);
        return s && s->state == platform::ConnectState::kActive;
      },
      kSessionStartLimit));
  if (seamless) {
    EXPECT_TRUE(WaitUntil([&] { return client->ChannelOpen("SEAMLES"); }, 10s));
  }
  return client;
}

std::string SessionRoadTest::SessionDisplay(uint32_t id) {
  std::string display;
  // The WaitUntil result is ignored: on timeout an empty string comes back and callers get
  // "DISPLAY=" with nothing after it.
  WaitUntil(
      [&] {
        display = platform::SessionDesktopDisplay(*machine_, id, "Default");
        return !display.empty();
      },
      kSessionStartLimit);
  return display;
}

std::filesystem::path SessionRoadTest::SessionAuthority(uint32_t id) {
  // Goes through SessionDisplay, so it can wait up to kSessionStartLimit as well.
  return testing::SessionDisplayAuthority(*machine_, id, SessionDisplay(id));
}

std::vector<std::string> SessionRoadTest::SessionEnvironment(uint32_t id) {
  const std::string display = SessionDisplay(id);
  // SessionDisplay is called once above so that DISPLAY and XAUTHORITY name the same display.
  return {machine_->RootEnvironmentEntry(),
          "KAVU_SESSION=" + std::to_string(id),
          "DISPLAY=" + display,
          "XAUTHORITY=" + testing::SessionDisplayAuthority(*machine_, id, display).string(),
          "USER=" + std::string(kUser),
          "HOME=" + (machine_->ProfilesDirectory() / kUser).string()};
}

bool SessionRoadTest::SessionExists(uint32_t id) const {
  return platform::SessionTable(*machine_).Find(id).has_value();
}

std::vector<pid_t> SessionRoadTest::Running(const std::string& program) const {
  std::vector<pid_t> out;
  // Only processes of session 1 are examined, whatever session Connect made.
  for (pid_t pid : platform::SessionProcesses(*machine_, 1)) {
    std::error_code ec;
    std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // A process whose exe link cannot be read, such as one that already exited, is skipped through
    // the error code instead of throwing.
    if (!ec && platform::ProgramNameFromPath(exe.string()) == program) out.push_back(pid);
  }
  return out;
}

SessionChild::SessionChild(std::vector<std::string> argv, std::vector<std::string> env, int pass_fd,
                           std::filesystem::path output) {
  platform::ChildLaunch launch;
  launch.argv = std::move(argv);
  launch.env = std::move(env);
  launch.pass_fd = pass_fd;
  launch.output = std::move(output);
  std::string error;
  // A non-positive pid marks a failed spawn; the destructor and running() then leave it alone.
  pid_ = platform::SpawnChild(launch, &error);
  EXPECT_GT(pid_, 0) << error;
}

SessionChild::~SessionChild() {
  if (pid_ > 0) platform::StopChild(pid_);
}

bool SessionChild::running() const { return pid_ > 0 && platform::ChildRunning(pid_); }

}  // namespace kavu::session
