// The set-up wizard against a real emulated farm: two servers with their Dronel (and Calvot
// where the farm's lists must reach the new server), and a new server TS3 without a store.
#include "setup/farm_setup_wizard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <thread>

#include "console/publisher_console.h"
#include "platform/accounts/account_store.h"
#include "platform/base/clock.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/service_manager.h"
#include "shared/db_file_container.h"
#include "shared/farm_key.h"
#include "shared/platform_peer_network.h"
#include "shared/program_starter.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/fake_farm_peer.h"
#include "tests/support/fake_peer_network.h"

namespace kavu::setup {
namespace {

using namespace std::chrono_literals;
using farm_testing::Lines;
using ::testing::HasSubstr;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FarmSetupWizardTest : public ::testing::Test {
 protected:
  explicit FarmSetupWizardTest(const std::string& os_version = "5.2") : farm_(2) {
    farm_.WriteEverywhere({{"BRAX_SVR.TXT", {"TS1", "TS2"}},
                           {"SL_FLAG.CNF", {"4"}},
                           {"APPS.VLX", {"Everyone,NOTE,Notes,"}},
                           {"SL_NOTE.SIF", {"TS1,C:\\Tools\\sleep.exe,C:\\Tools,Everyone,0"}}});
    platform::MachineConfig config;
    config.name = "TS3";
    config.address = farm_.Address(3);
    config.os_version = os_version;
    machine_ = std::make_unique<platform::Machine>(testing::MachineIn(farm_.dir(), config));
    registry_ = std::make_unique<platform::SqliteRegistry>(*machine_);
    // Short waits, so that a mute peer costs the test little.
    platform::WriteRegString(*registry_, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                             kPeerReplyTimeoutValue, "700");
    network_ = std::make_unique<PlatformPeerNetwork>(*machine_);
    client_ =
        std::make_unique<PeerCommandClient>(*network_, nullptr, ReadPeerClientOptions(*registry_));
  }

  std::unique_ptr<FarmSetupWizard> Wizard(bool join_argument = false) {
    WizardParts parts;
    parts.machine = machine_.get();
    parts.registry = registry_.get();
    parts.client = client_.get();
    parts.show = [this](MessageKind, const std::string& text) { shown_.push_back(text); };
    parts.unix_now = UnixNow;
    parts.join_argument = join_argument;
    auto wizard = std::make_unique<FarmSetupWizard>(std::move(parts));
    EXPECT_TRUE(wizard->Create());
    return wizard;
  }

  FarmSetupWizard::Outcome Join(FarmSetupWizard& wizard, const std::string& server,
                                const std::string& key_hex) {
    wizard.SetJoin(true);
    wizard.SetServerName(server);
    wizard.SetFarmKeyText(key_hex);
    return wizard.Next([this] { ++firewall_shown_; });
  }

  std::string Store() const { return machine_->StorePath().string(); }
  Lines ReadHere(const std::string& file) const {
    Lines lines;
    if (ReadContainerFile(Store(), file, &lines) != StoreStatus::kOk) return {"<missing>"};
    return lines;
  }
  FarmKeyResult KeyHere(std::string* key) { return ReadFarmKey(*registry_, *machine_, key); }

  // TS3 is left as it was before the wizard's join: no lists, no key.
  void ExpectNothingWrittenHere() {
    EXPECT_EQ(ReadHere("BRAX_SVR.TXT"), Lines{"<missing>"});
    EXPECT_EQ(ReadHere("SL_FLAG.CNF"), Lines{"<missing>"});
    std::string key;
    EXPECT_EQ(KeyHere(&key), FarmKeyResult::kMissing);
  }

  farm_testing::EmulatedFarm farm_;
  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<platform::SqliteRegistry> registry_;
  std::unique_ptr<PlatformPeerNetwork> network_;
  std::unique_ptr<PeerCommandClient> client_;
  std::vector<std::string> shown_;
  int firewall_shown_ = 0;
};

TEST_F(FarmSetupWizardTest, JoinsTheFarmAndAppearsInItsServerListOnBothServers) {
  ASSERT_TRUE(farm_.StartDronel(1));
  ASSERT_TRUE(farm_.StartDronel(2));
  auto wizard = Wizard();
  EXPECT_FALSE(wizard->name_enabled());
  // A key pasted with the blanks around it that copying adds.
  ASSERT_EQ(Join(*wizard, "TS1", "  " + FarmKeyToHex(farm_.farm_key()) + "\n"),
            FarmSetupWizard::Outcome::kFinished)
      << ::testing::PrintToString(shown_);
  EXPECT_TRUE(shown_.empty()) << ::testing::PrintToString(shown_);
  EXPECT_EQ(firewall_shown_, 1);

  // The farm server took TS3 and raised its version; TS3 names only the chosen server and
  // starts at version 0, holding the farm's key.
  EXPECT_EQ(farm_.Read(1, "BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3"}));
  EXPECT_EQ(farm_.Read(1, "SL_FLAG.CNF"), Lines{"5"});
  EXPECT_EQ(ReadHere("BRAX_SVR.TXT"), Lines{"TS1"});
  EXPECT_EQ(ReadHere("SL_FLAG.CNF"), Lines{"0"});
  std::string key;
  ASSERT_EQ(KeyHere(&key), FarmKeyResult::kOk);
  EXPECT_EQ(key, farm_.farm_key());

  // TS3's synchronisation service then pulls the farm's configuration, its list included.
  testing::ChildProcess calvot(
      {testing::ProgramPath("calvot").string(), "--run", "--timer-ms", "20"},
      {machine_->RootEnvironmentEntry()});
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return ReadHere("BRAX_SVR.TXT") == Lines{"TS1", "TS2", "TS3"};
      },
      15s))
      << ::testing::PrintToString(ReadHere("BRAX_SVR.TXT"));
  EXPECT_EQ(ReadHere("APPS.VLX"), Lines{"Everyone,NOTE,Notes,"});
  EXPECT_EQ(ReadHere("SL_FLAG.CNF"), Lines{"5"});
}

TEST_F(FarmSetupWizardTest, AFarmOfItsOwnListsItselfAndMakesItsKey) {
  auto wizard = Wizard();
  ASSERT_EQ(wizard->Next([this] { ++firewall_shown_; }), FarmSetupWizard::Outcome::kFinished);
  EXPECT_EQ(firewall_shown_, 1);
  EXPECT_EQ(ReadHere("BRAX_SVR.TXT"), Lines{"TS3"});
  EXPECT_EQ(ReadHere("SL_FLAG.CNF"), Lines{"0"});
  std::string key;
  ASSERT_EQ(KeyHere(&key), FarmKeyResult::kOk);
  EXPECT_EQ(key.size(), kFarmKeyBytes);
  EXPECT_NE(key, farm_.farm_key());

  // Run again through the console's road: a version that is there already is kept.
  ASSERT_EQ(ReplaceContainerFile(Store(), "SL_FLAG.CNF", {"9"}), StoreStatus::kOk);
  auto again = Wizard(/*join_argument=*/true);
  again->SetJoin(false);
  ASSERT_EQ(again->Next([] {}), FarmSetupWizard::Outcome::kFinished);
  EXPECT_EQ(ReadHere("SL_FLAG.CNF"), Lines{"9"});
}

TEST_F(FarmSetupWizardTest, InputRefusedBeforeTheFirewallDialog) {
  auto wizard = Wizard();
  struct Case {
    const char* server;
    std::string key;
    const char* message;
  } cases[] = {
      {"", FarmKeyToHex(farm_.farm_key()), "Please enter a valid remote Kavu server name"},
      {"TS1", "", "Please enter the farm key of the existing Kavu farm"},
      {"TS1", FarmKeyToHex(farm_.farm_key()).substr(2), "Please enter the farm key"},
      {"TS1", "zz" + FarmKeyToHex(farm_.farm_key()).substr(2), "Please enter the farm key"},
  };
  for (const Case& c : cases) {
    shown_.clear();
    EXPECT_EQ(Join(*wizard, c.server, c.key), FarmSetupWizard::Outcome::kStay) << c.message;
    ASSERT_EQ(shown_.size(), 1u) << c.message;
    EXPECT_THAT(shown_[0], HasSubstr(c.message));
  }
  EXPECT_EQ(firewall_shown_, 0);
  ExpectNothingWrittenHere();
}

TEST_F(FarmSetupWizardTest, AFailedJoinNamesTheServerAndWritesNothingHere) {
  ASSERT_TRUE(farm_.StartDronel(1));
  const std::string ts1 = "TS1 (" + farm_.Address(1) + ")";
  // Address 8 takes connections and never answers; address 7 answers the probe and falls
  // silent at the join.
  auto mute = platform::TcpListener::Bind(farm_.Address(8), kFarmCommandPort);
  ASSERT_TRUE(mute);
  testing::FakeFarmPeer half_mute(farm_.Address(7), kFarmCommandPort, [](const std::string& line) {
    if (line.starts_with("GETCONF")) return testing::FakeFarmPeer::Reply("APPS.VLX");
    std::this_thread::sleep_for(1500ms);
    return std::string();
  });
  struct Case {
    std::string server;
    std::string message;
  } cases[] = {
      {"NOSUCHSERVER", "Please enter a valid remote Velmgate server name"},
      // Nothing listens on TS2's farm port.
      {"TS2", "TS2 (" + farm_.Address(2) + ") does not appear to be Velmgate enabled"},
      {farm_.Address(8),
       farm_.Address(8) + " (" + farm_.Address(8) + ") does not appear to be Velmgate enabled"},
      {farm_.Address(7),
       farm_.Address(7) + " (" + farm_.Address(7) + ") did not add TS3 to its farm (no answer)"},
  };
  for (const Case& c : cases) {
    auto wizard = Wizard();
    shown_.clear();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Join(*wizard, c.server, FarmKeyToHex(farm_.farm_key())),
              FarmSetupWizard::Outcome::kStay);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.server;
    EXPECT_THAT(shown_, ::testing::ElementsAre(c.message));
  }

  // A key of another farm: TS1 refuses and keeps its list.
  auto wizard = Wizard();
  shown_.clear();
  EXPECT_EQ(Join(*wizard, "TS1", FarmKeyToHex(MakeFarmKey())), FarmSetupWizard::Outcome::kStay);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_THAT(shown_[0], HasSubstr(ts1 + " did not add TS3 to its farm (refused"));
  EXPECT_EQ(farm_.Read(1, "BRAX_SVR.TXT"), (Lines{"TS1", "TS2"}));
  EXPECT_EQ(farm_.Read(1, "SL_FLAG.CNF"), Lines{"4"});
  ExpectNothingWrittenHere();

  // The window stays open: the next try with the right key joins.
  shown_.clear();
  EXPECT_EQ(Join(*wizard, "TS1", FarmKeyToHex(farm_.farm_key())),
            FarmSetupWizard::Outcome::kFinished)
      << ::testing::PrintToString(shown_);
  EXPECT_EQ(farm_.Read(1, "BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3"}));
}

TEST_F(FarmSetupWizardTest, AStoreOfItsOwnEndsTheSecondRunAtOnce) {
  auto wizard = Wizard();
  ASSERT_EQ(wizard->Next([] {}), FarmSetupWizard::Outcome::kFinished);
  const Lines servers = ReadHere("BRAX_SVR.TXT");
  std::string key;
  ASSERT_EQ(KeyHere(&key), FarmKeyResult::kOk);

  auto started = std::chrono::steady_clock::now();
  testing::RunResult run =
      testing::RunProgram({testing::ProgramPath("brivel").string()},
                          {machine_->RootEnvironmentEntry(), "QT_QPA_PLATFORM=offscreen"}, 10s);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(ReadHere("BRAX_SVR.TXT"), servers);
  std::string after;
  ASSERT_EQ(KeyHere(&after), FarmKeyResult::kOk);
  EXPECT_EQ(after, key);
}

// The console's "Add to farm" on a server whose console made the store: it starts the wizard
// from its own folder with /JOIN, which shows its window in place of ending at once, and the
// join offered there takes the server into the farm.
TEST_F(FarmSetupWizardTest, TheConsolesAddToFarmStartsAWizardThatJoins) {
  ASSERT_TRUE(farm_.StartDronel(1));
  Services services(
      [this](const std::string&) -> std::unique_ptr<platform::ServiceControl> {
        return std::make_unique<platform::ServiceManager>(*machine_);
      },
      platform::SystemClock::Instance());
  const ProgramStarter starter(*machine_, testing::ProgramPath("brivel").parent_path());
  pid_t started = -1;
  pellow::ConsoleSetup setup;
  setup.store_path = Store();
  setup.machine_name = "TS3";
  setup.services = &services;
  setup.prompts.show = [this](pellow::BoxKind, const std::string& text) { shown_.push_back(text); };
  setup.prompts.ask = [](const std::string&) { return true; };
  setup.start_wizard = [&] {
    // Offscreen, so that the wizard needs no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    started = starter.Start("brivel", {"/JOIN"});
    return started > 0;
  };
  pellow::PublisherConsole console(setup);
  console.Start();
  ASSERT_EQ(ContainerFileExists(Store(), "APPS.VLX"), StoreStatus::kOk);
  console.AddToFarm();
  ASSERT_GT(started, 0) << ::testing::PrintToString(shown_);
  // The wizard is not a child of the test: it is stopped by its pid below, also on failure.
  struct Stopper {
    pid_t pid;
    ~Stopper() {
      kill(pid, SIGKILL);
      testing::WaitUntil([&] { return kill(pid, 0) != 0; }, 5s);
    }
  } stopper{started};
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(kill(started, 0), 0) << "brivel /JOIN ended at once on a server with a store";

  auto wizard = Wizard(/*join_argument=*/true);
  EXPECT_TRUE(wizard->join());
  ASSERT_EQ(Join(*wizard, "TS1", FarmKeyToHex(farm_.farm_key())),
            FarmSetupWizard::Outcome::kFinished)
      << ::testing::PrintToString(shown_);
  EXPECT_EQ(farm_.Read(1, "BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3"}));
  EXPECT_EQ(ReadHere("BRAX_SVR.TXT"), Lines{"TS1"});
  // Now a member of a farm of two, the console no longer offers the join.
  ASSERT_EQ(ReplaceContainerFile(Store(), "BRAX_SVR.TXT", {"TS1", "TS3"}), StoreStatus::kOk);
  pellow::PublisherConsole listed(setup);
  listed.Start();
  started = -1;
  listed.AddToFarm();
  EXPECT_EQ(started, -1);
  EXPECT_EQ(shown_.back(), "You are already a member of an existing farm");
}

// A server that does not answer the echo (every loopback address does, so the network is
// scripted here): the message names it and nothing is sent to it.
TEST_F(FarmSetupWizardTest, AServerThatDoesNotAnswerTheEchoIsNamed) {
  testing::FakePeerNetwork network;
  network.AddHost("TS9", "10.1.2.3");
  network.At("10.1.2.3").echo = false;
  network.At("10.1.2.3").replies["*"] = {std::string("OK") + '\0'};
  client_ = std::make_unique<PeerCommandClient>(network, nullptr);
  auto wizard = Wizard();
  EXPECT_EQ(Join(*wizard, "TS9", FarmKeyToHex(farm_.farm_key())), FarmSetupWizard::Outcome::kStay);
  EXPECT_THAT(shown_, ::testing::ElementsAre("Failed to ping TS9 (10.1.2.3)"));
  EXPECT_THAT(network.connected(), ::testing::IsEmpty());
  ExpectNothingWrittenHere();
}

class XpWizardTest : public FarmSetupWizardTest {
 protected:
  XpWizardTest() : FarmSetupWizardTest("5.1") {}
};

TEST_F(XpWizardTest, OpensRemoteDesktopToTheAuthenticatedUsers) {
  platform::AccountStore accounts(*machine_);
  ASSERT_TRUE(accounts.AddGroup("Remote Desktop Users"));
  ASSERT_TRUE(platform::WriteRegDword(*registry_, platform::Hive::kLocalMachine,
                                      "SYSTEM\\CurrentControlSet\\Control\\Terminal Server",
                                      "fDenyTSConnections", 1) == platform::kErrorSuccess);
  Wizard();
  EXPECT_EQ(platform::ReadRegDword(*registry_, platform::Hive::kLocalMachine,
                                   "SYSTEM\\CurrentControlSet\\Control\\Terminal Server",
                                   "fDenyTSConnections"),
            0u);
  auto db = accounts.Read();
  ASSERT_TRUE(db);
  ASSERT_NE(db->FindGroup("Remote Desktop Users"), nullptr);
  EXPECT_THAT(db->FindGroup("Remote Desktop Users")->members,
              ::testing::ElementsAre("Authenticated Users"));
  // A second creation adds no second entry.
  Wizard();
  EXPECT_THAT(accounts.Read()->FindGroup("Remote Desktop Users")->members, ::testing::SizeIs(1));
}

TEST_F(FarmSetupWizardTest, LeavesRemoteDesktopAloneOutsideWindowsXp) {
  platform::AccountStore accounts(*machine_);
  ASSERT_TRUE(accounts.AddGroup("Remote Desktop Users"));
  Wizard();
  EXPECT_FALSE(platform::ReadRegDword(*registry_, platform::Hive::kLocalMachine,
                                      "SYSTEM\\CurrentControlSet\\Control\\Terminal Server",
                                      "fDenyTSConnections"));
  EXPECT_TRUE(accounts.Read()->FindGroup("Remote Desktop Users")->members.empty());
}

}  // namespace
}  // namespace kavu::setup
