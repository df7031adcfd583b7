// Two users' published sessions on one terminal server, over the whole road: each session's
// programs run as its user, and from one of them nothing of the other session, of its user's
// files or of the machine's secrets is within reach, while the other's own road goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/accounts/account_identity.h"
#include "platform/accounts/account_store.h"
#include "platform/protect/data_protection.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_program.h"
#include "platform/sessions/session_table.h"
#include "session/handler_settings.h"
#include "session/pindle.h"
#include "session/tests/session_road.h"
#include "shared/farm_key.h"
#include "tests/support/as_other_user.h"

namespace kavu::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using seamless::Report;
using seamless::ReportKind;
using testing::ProgramPath;
using testing::WaitUntil;

constexpr char kOther[] = "bob";
constexpr char kOtherPassword[] = "other";

// The uid a process runs as; -1 when it is gone.
long UidOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) return std::stol(line.substr(4));
  }
  return -1;
}

std::map<std::string, std::string> ReadLines(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class IsolationRoadTest : public SessionRoadTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start sessions as their users";
    if (platform::NssWrapperLibrary().empty()) GTEST_SKIP() << "libnss-wrapper is not installed";
    SessionRoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(platform::AccountStore(*machine_).AddUser(kOther, kOtherPassword));
    UseLogonLibrary({"SLEEP.EXE"});
    if (HasFatalFailure()) return;
    platform::SqliteRegistry registry(*machine_);
    // The machine's secrets: its key (made by the first seal) and the farm key sealed with it.
    std::string sealed;
    ASSERT_EQ(platform::DataProtection(*machine_).Seal("x", &sealed), platform::ProtectResult::kOk);
    ASSERT_EQ(WriteFarmKey(registry, *machine_, MakeFarmKey()), FarmKeyResult::kOk);
    // Where the users' programs leave what the test reads.
    fs::create_directories(shared_);
    fs::permissions(shared_, fs::perms::all);
    alice_ = platform::IdentityOf(*machine_, kUser);
    bob_ = platform::IdentityOf(*machine_, kOther);
    ASSERT_TRUE(alice_ && bob_);
  }

  std::string AppLine(const std::string& title) const {
    return ProgramPath("lurra-test-app").string() + " " + title;
  }

  // bob's client, whose session's program is the probe aimed at alice's session 1.
  std::unique_ptr<testing::RdpTestClient> ConnectOther() {
    testing::RdpClientOptions o;
    o.host = machine_->address();
    o.user = kOther;
    o.password = kOtherPassword;
    o.shell = ProgramPath("kavu-test-isolation-probe").string() + " " +
              (shared_ / "probe.txt").string() + " 1 " + kUser;
    o.width = 800;
    o.height = 600;
    o.remote_fx = false;
    auto client = std::make_unique<testing::RdpTestClient>(o);
    std::string error;
    EXPECT_TRUE(client->Connect(20s, &error)) << error;
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::optional<platform::SessionInfo> s = platform::SessionTable(*machine_).Find(2);
          return s && s->state == platform::ConnectState::kActive && s->user == kOther;
        },
        60s));
    return client;
  }

  fs::path shared_ = dir_.path() / "shared";
  std::optional<platform::AccountIdentity> alice_, bob_;
};

TEST_F(IsolationRoadTest, AnotherUsersSessionReachesNothingOfASessionWhoseOwnRoadGoesOn) {
  auto client = Connect(AppLine("Main"), true);
  ASSERT_FALSE(HasFailure());
  ReportStream stream(*client);
  ASSERT_TRUE(stream.WaitFor(
      [](const Report& r) { return r.kind == ReportKind::kSet && r.title == "**Main"; }, 40s))
      << stream.log();

  // The user's program and the window handler run as the user; the profile is theirs alone.
  std::vector<pid_t> app = Running("LURRA-TEST-APP.EXE");
  std::vector<pid_t> lurra = Running("LURRA.EXE");
  ASSERT_EQ(app.size(), 1u);
  ASSERT_EQ(lurra.size(), 1u);
  EXPECT_EQ(UidOf(app[0]), static_cast<long>(alice_->uid));
  EXPECT_EQ(UidOf(lurra[0]), static_cast<long>(alice_->uid));
  struct stat profile {};
  EXPECT_EQ(stat(alice_->profile.c_str(), &profile), 0);
  EXPECT_EQ(profile.st_uid, alice_->uid);
  EXPECT_EQ(profile.st_mode & 0777, 0700u);
  std::ofstream(alice_->profile / "secret.txt") << "alice's";

  // Pindle, as a program of her session, writes her HKCU, a hive of hers.
  std::vector<std::string> env = SessionEnvironment(1);
  std::optional<std::vector<std::string>> names = platform::NssWrapperEnvironment(*machine_);
  ASSERT_TRUE(names);
  env.insert(env.end(), names->begin(), names->end());
  testing::OtherUserResult pindle = testing::RunProgramAsIdentity(
      machine_->root(), *alice_, {ProgramPath("pindle").string()}, env);
  EXPECT_EQ(pindle.exit_code, 0) << pindle.text;
  platform::SqliteRegistry hkcu(*machine_, kUser);
  EXPECT_EQ(
      platform::ReadRegString(hkcu, platform::Hive::kCurrentUser, kDesktopKey, "ScreenSaveActive"),
      "0");
  struct stat hive {};
  const fs::path hive_file =
      platform::SqliteRegistry::UserHiveFolder(*machine_, kUser) / "ntuser.db";
  EXPECT_EQ(stat(hive_file.c_str(), &hive), 0) << hive_file;
  EXPECT_EQ(hive.st_uid, alice_->uid);

  // A program the client starts (STA) runs as her, named through the machine's files.
  stream.Command(
      seamless::StartCommandText(AppLine("Started 320 40 started.env"), shared_.string()));
  ASSERT_TRUE(stream.WaitFor(
      [](const Report& r) { return r.kind == ReportKind::kSet && r.title == "**Started"; }, 30s))
      << stream.log();
  std::map<std::string, std::string> started = ReadLines(shared_ / "started.env");
  EXPECT_EQ(started["USER"], kUser);
  EXPECT_EQ(started["HOME"], alice_->home.string());
  EXPECT_NE(started["LD_PRELOAD"].find("libnss_wrapper"), std::string::npos);
  app = Running("LURRA-TEST-APP.EXE");
  ASSERT_EQ(app.size(), 2u);
  for (pid_t pid : app) EXPECT_EQ(UidOf(pid), static_cast<long>(alice_->uid)) << pid;

  // What an administrator puts into her HKCU stays hers.
  ASSERT_EQ(platform::WriteRegString(hkcu, platform::Hive::kCurrentUser, kDesktopKey, "Wallpaper",
                                     "alice's"),
            platform::kErrorSuccess);

  // bob's program tries every way into her session, her files and the machine's secrets.
  auto other = ConnectOther();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(shared_ / "probe.txt"); }, 60s));
  std::map<std::string, std::string> probe = ReadLines(shared_ / "probe.txt");
  EXPECT_EQ(probe["uid"], std::to_string(bob_->uid));
  EXPECT_EQ(probe["name"], kOther);
  EXPECT_EQ(probe["own_user"], kOther) << "its own session answers";
  const std::string denied = std::strerror(EACCES);
  for (const char* refused : {"channel", "query", "disconnect", "logoff"})
    EXPECT_EQ(probe[refused], "refused") << refused;
  EXPECT_NE(probe["hkcu"], "0");
  EXPECT_NE(probe["hkcu_write"], "0");
  EXPECT_EQ(probe["profile"], denied);
  EXPECT_EQ(probe["profile_file"], denied);
  EXPECT_EQ(probe["machine_key"], denied);
  EXPECT_NE(probe["farm_key"], DescribeFarmKeyResult(FarmKeyResult::kOk));
  EXPECT_EQ(platform::ReadRegString(hkcu, platform::Hive::kCurrentUser, kDesktopKey, "Wallpaper"),
            "alice's");

  // Her session is untouched: still active, and its programs' end logs it off.
  std::optional<platform::SessionInfo> mine = platform::SessionTable(*machine_).Find(1);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->state, platform::ConnectState::kActive);
  for (pid_t pid : app) kill(pid, SIGUSR1);
  EXPECT_TRUE(client->WaitForEnd(30s)) << stream.log();
  EXPECT_TRUE(WaitUntil([&] { return !SessionExists(1); }, 20s));
  other->Disconnect();
}

}  // namespace
}  // namespace kavu::session
