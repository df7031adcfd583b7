// The client set-up program on an emulated server and workstation: the logon chain through the
// real program, the client values and the relay check against a TLS endpoint.
#include "setup/client_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "client/client_settings.h"
#include "client/tests/test_addresses.h"
#include "platform/registry/registry_sqlite.h"
#include "setup/relay_check.h"
#include "shared/db_file_container.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/refusing_registry.h"
#include "tests/support/temp_machine.h"
#include "tests/support/tls_endpoint.h"

namespace kavu::setup {
namespace {

using namespace std::chrono_literals;
using platform::Hive;
using Lines = std::vector<std::string>;

class ClientSetupTest : public ::testing::Test {
 protected:
  explicit ClientSetupTest(const std::string& kind = "server")
      : machine_(Config(kind)), registry_(machine_.machine()) {}

  static platform::MachineConfig Config(const std::string& kind) {
    platform::MachineConfig config = testing::TempMachine::DefaultConfig();
    config.kind = kind;
    return config;
  }
  std::string Store() const { return machine_.machine().StorePath().string(); }
  void MakeStore() { ASSERT_EQ(CreateContainer(Store()), StoreStatus::kOk); }

  // The real program, as an installation runs it.
  int Skarn(const std::vector<std::string>& args) {
    std::vector<std::string> argv{testing::ProgramPath("skarn").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv, {machine_.machine().RootEnvironmentEntry()}, 20s).exit_code;
  }

  std::optional<std::string> Value(std::string_view key, std::string_view name) {
    return platform::ReadRegString(registry_, Hive::kLocalMachine, key, name);
  }
  std::optional<std::string> Gina() { return Value(kWinlogonKey, "GinaDLL"); }
  void SetGina(const std::string& name) {
    ASSERT_EQ(
        platform::WriteRegString(registry_, Hive::kLocalMachine, kWinlogonKey, "GinaDLL", name),
        platform::kErrorSuccess);
  }
  Lines Saved() {
    Lines lines;
    if (ReadContainerFile(Store(), "BRAX.CNF", &lines) != StoreStatus::kOk) return {"<missing>"};
    return lines;
  }

  ClientSetup Setup(platform::Registry& registry, bool answer = true) {
    ClientSetupParts parts;
    parts.registry = &registry;
    parts.store_path = Store();
    parts.ask = [this, answer](const std::string& question) {
      asked_.push_back(question);
      return answer;
    };
    parts.choose_method = [this] { return method_; };
    parts.relay_dialog = [] {};
    parts.report = [this](const std::string& text) { reports_.push_back(text); };
    return ClientSetup(std::move(parts));
  }

  testing::TempMachine machine_;
  platform::SqliteRegistry registry_;
  std::vector<std::string> asked_;
  std::vector<std::string> reports_;
  std::optional<SignOnMethod> method_;
};

TEST_F(ClientSetupTest, TheServerChainInstallAndRemovalRoundTrip) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // GinaDLL; nullopt: absent
    std::string saved;                  // BRAX.CNF line 0 after the install
  } cases[] = {
      {"absent", std::nullopt, "MSGINA.DLL"},
      {"empty", "", "MSGINA.DLL"},
      {"standard, lower case", "msgina.dll", "MSGINA.DLL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.DeleteValue(Hive::kLocalMachine, kWinlogonKey, "GinaDLL");
    DeleteContainerFile(Store(), "BRAX.CNF");
    if (c.before) SetGina(*c.before);
    MakeStore();
    ASSERT_EQ(Skarn({"/SET"}), 0);
    EXPECT_EQ(Gina(), "KAVU.DLL");
    // As the logon library reads it: one line, a bare name it loads from the system folder.
    EXPECT_EQ(Saved(), Lines{c.saved});
    EXPECT_TRUE(IsBareLibraryName(Saved()[0]));

    // A second install keeps the saved name (never the logon library's own).
    ASSERT_EQ(Skarn({"/SET", "/SERVER"}), 0);
    EXPECT_EQ(Gina(), "KAVU.DLL");
    EXPECT_EQ(Saved(), Lines{c.saved});

    ASSERT_EQ(Skarn({"/REMOVE"}), 0);
    EXPECT_EQ(Gina(), c.saved);
    EXPECT_EQ(Saved(), Lines{c.saved});  // the file stays
    std::filesystem::remove(Store());
  }
}

TEST_F(ClientSetupTest, AForeignLibraryAndForeignSavedNamesAreLeftAlone) {
  MakeStore();
  SetGina("QUELLAN.DLL");
  EXPECT_NE(Skarn({"/SET"}), 0);
  EXPECT_EQ(Gina(), "QUELLAN.DLL");
  EXPECT_EQ(Saved(), Lines{"<missing>"});
  // Not ours to remove either.
  EXPECT_EQ(Skarn({"/REMOVE"}), 0);
  EXPECT_EQ(Gina(), "QUELLAN.DLL");

  // A saved name with a folder would make Winlogon load any file: the standard one comes back.
  for (const char* saved : {"C:\\Temp\\evil.dll", "..\\evil.dll", "evil:stream", "a/b.so"}) {
    SetGina("KAVU.DLL");
    ASSERT_EQ(ReplaceContainerFile(Store(), "BRAX.CNF", {saved}), StoreStatus::kOk);
    EXPECT_EQ(Skarn({"/REMOVE"}), 0) << saved;
    EXPECT_EQ(Gina(), "MSGINA.DLL") << saved;
  }
  // The saved name is the logon library itself: nothing to restore.
  SetGina("kavu.dll");
  ASSERT_EQ(ReplaceContainerFile(Store(), "BRAX.CNF", {"KAVU.DLL"}), StoreStatus::kOk);
  EXPECT_EQ(Skarn({"/REMOVE"}), 0);
  EXPECT_EQ(Gina(), "kavu.dll");
}

TEST_F(ClientSetupTest, WhatCannotBeWrittenOrReadLeavesTheChainAndFailsTheRun) {
  // No store: BRAX.CNF cannot be written, so the old name could not be restored later.
  SetGina("MSGINA.DLL");
  EXPECT_NE(Skarn({"/SET"}), 0);
  EXPECT_EQ(Gina(), "MSGINA.DLL");

  MakeStore();
  testing::RefusingRegistry refusing(registry_, kWinlogonKey);
  EXPECT_NE(Setup(refusing).Run({"/SET"}), 0);
  EXPECT_EQ(Gina(), "MSGINA.DLL");
  EXPECT_NE(Setup(refusing).Run({"/REMOVE", "/CLIENT"}), 0);

  testing::RefusingRegistry client_key(registry_, platform::kClientKey);
  EXPECT_NE(Setup(client_key).Run({"/SET_ALTERNATE"}), 0);
  EXPECT_EQ(Value(platform::kClientKey, "AlternateLogon"), std::nullopt);

  testing::RefusingRegistry unreadable(registry_);
  unreadable.unreadable = true;
  EXPECT_NE(Setup(unreadable).Run({"/SET"}), 0);
  EXPECT_NE(Setup(unreadable).Run({"/REMOVE"}), 0);
  EXPECT_EQ(Gina(), "MSGINA.DLL");
  EXPECT_FALSE(reports_.empty());

  // A workstation without the Winlogon key: the single sign-on library is not put in.
  ASSERT_EQ(registry_.DeleteTree(Hive::kLocalMachine, kWinlogonKey), platform::kErrorSuccess);
  EXPECT_NE(Setup(registry_).Run({"/SET", "/CLIENT"}), 0);
  EXPECT_EQ(Gina(), std::nullopt);
}

class WorkstationSetupTest : public ClientSetupTest {
 protected:
  WorkstationSetupTest() : ClientSetupTest("workstation") {}
  std::optional<std::string> Next() { return Value(kClientLocalParamsKey, "NextGINA"); }
  std::optional<std::string> Alternate() { return Value(platform::kClientKey, "AlternateLogon"); }
};

TEST_F(WorkstationSetupTest, TheClientValuesOfEachSwitch) {
  EXPECT_EQ(Skarn({"/SET_ALTERNATE"}), 0);
  EXPECT_EQ(Alternate(), "1");

  SetGina("msgina.dll");
  // Asked first; No keeps the chain but the mode is already "0".
  EXPECT_EQ(Setup(registry_, /*answer=*/false).Run({"/SET", "/CLIENT"}), 0);
  EXPECT_THAT(asked_, ::testing::ElementsAre("Would you like to enable Single Sign On ?"));
  EXPECT_EQ(Alternate(), "0");
  EXPECT_EQ(Gina(), "msgina.dll");
  EXPECT_EQ(Next(), std::nullopt);

  EXPECT_EQ(Setup(registry_).Run({"/SET", "/CLIENT"}), 0);
  EXPECT_EQ(Gina(), "KAVUSSO.DLL");
  EXPECT_EQ(Next(), "MSGINA.DLL");
  // Again: the library it replaced stays recorded.
  EXPECT_EQ(Setup(registry_).Run({"/SET", "/CLIENT"}), 0);
  EXPECT_EQ(Next(), "MSGINA.DLL");

  ASSERT_EQ(Skarn({"/REMOVE", "/CLIENT"}), 0);
  EXPECT_EQ(Gina(), "MSGINA.DLL");

  // The dialog's three methods; the first asks no question.
  struct Case {
    SignOnMethod method;
    const char* alternate;
    const char* gina;
  } cases[] = {{SignOnMethod::kSingleSignOn, "0", "KAVUSSO.DLL"},
               {SignOnMethod::kAlternate, "1", "MSGINA.DLL"},
               {SignOnMethod::kSingleSignOn, "0", "KAVUSSO.DLL"},
               {SignOnMethod::kNone, "0", "MSGINA.DLL"}};
  asked_.clear();
  for (const Case& c : cases) {
    method_ = c.method;
    EXPECT_EQ(Setup(registry_).Run({"/GUI"}), 0);
    EXPECT_EQ(Alternate(), c.alternate);
    EXPECT_EQ(Gina(), c.gina);
  }
  EXPECT_TRUE(asked_.empty());
  method_.reset();
  EXPECT_NE(Setup(registry_).Run({"/GUI"}), 0);

  // A recorded name with a folder is not restored.
  ASSERT_EQ(platform::WriteRegString(registry_, Hive::kLocalMachine, kClientLocalParamsKey,
                                     "NextGINA", "C:\\Temp\\evil.dll"),
            platform::kErrorSuccess);
  SetGina("KAVUSSO.DLL");
  EXPECT_EQ(Skarn({"/REMOVE", "/CLIENT"}), 0);
  EXPECT_EQ(Gina(), "MSGINA.DLL");

  // Unknown switches change nothing.
  for (const char* other : {"", "/set", "/HELP"}) {
    EXPECT_EQ(Skarn({other}), 0) << other;
    EXPECT_EQ(Gina(), "MSGINA.DLL");
  }
}

class RelayCheckTest : public ::testing::Test {
 protected:
  static constexpr const char* kRelayName = "relay.farm.test";

  // An endpoint whose certificate names the relay; the settings trust its CA.
  std::unique_ptr<testing::TlsEndpoint> Start(
      testing::TlsEndpoint::Mode mode = testing::TlsEndpoint::Mode::kNormal) {
    testing::TlsEndpoint::Options o;
    o.address = client::UniqueTestAddress();
    o.common_name = kRelayName;
    o.alt_names = {kRelayName};
    o.secret = "s3cret";
    o.mode = mode;
    resolver_.Add(kRelayName, o.address);
    // Another name of the same address, which the certificate does not carry.
    resolver_.Add("alias.farm.test", o.address);
    auto endpoint = std::make_unique<testing::TlsEndpoint>(std::move(o));
    EXPECT_TRUE(endpoint->ok());
    settings_.relay_ca_file = endpoint->ca_file().string();
    settings_.relay_read_wait = 100ms;
    settings_.relay_failure_pause = 20ms;
    return endpoint;
  }

  testing::FakeResolver resolver_;
  FarmClientSettings settings_;
};

TEST_F(RelayCheckTest, ChecksTheSecretOverTheVerifiedRoad) {
  auto endpoint = Start();
  RelayCheckResult good =
      CheckRelay(kRelayName, endpoint->port_text(), "s3cret", resolver_, settings_);
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.reply, "1");
  // The check line, once.
  EXPECT_THAT(endpoint->received(), ::testing::ElementsAre("^s3cret\n"));

  RelayCheckResult bad =
      CheckRelay(kRelayName, endpoint->port_text(), "guess", resolver_, settings_);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.reply, "0");
}

TEST_F(RelayCheckTest, ASilentRelayEndsTheCheckWithinTheReadRule) {
  auto silent = Start(testing::TlsEndpoint::Mode::kSilent);
  auto started = std::chrono::steady_clock::now();
  RelayCheckResult result =
      CheckRelay(kRelayName, silent->port_text(), "s3cret", resolver_, settings_);
  // Ten failed reads of 100 ms, each followed by a 20 ms pause.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.reply, "");

  testing::FakeRegistry empty;
  testing::TempMachine workstation;
  RelayForm form(empty, workstation.machine(), resolver_, settings_);
  EXPECT_EQ(form.address, "");
  EXPECT_EQ(form.port, "");
  form.address = kRelayName;
  form.port = silent->port_text();
  std::string message;
  EXPECT_FALSE(form.Check(&message));
  EXPECT_THAT(message, ::testing::EndsWith("(*ERR_NO_RESPONSE*)"));
}

TEST_F(RelayCheckTest, TheDialogStaysUntilAGoodCheckAndShowsWhatTheRelayReturned) {
  auto endpoint = Start();
  testing::TempMachine workstation;
  platform::SqliteRegistry registry(workstation.machine());
  for (auto [name, value] :
       {std::pair{"SSLRelayAddress", kRelayName}, {"shared", "wrong"}, {"SSLport", "1"}}) {
    ASSERT_EQ(
        platform::WriteRegString(registry, Hive::kLocalMachine, platform::kClientKey, name, value),
        platform::kErrorSuccess);
  }
  RelayForm form(registry, workstation.machine(), resolver_, settings_);
  EXPECT_EQ(form.address, kRelayName);
  EXPECT_EQ(form.secret, "wrong");
  EXPECT_EQ(form.port, "1");
  std::string message;

  form.port = endpoint->port_text();
  EXPECT_FALSE(form.Check(&message));
  EXPECT_EQ(message,
            "The supplied VPN relay information is not valid\r\nThe server returned (Invalid "
            "shared key)");
  EXPECT_FALSE(form.may_close());

  // A name of the relay's address that its certificate does not carry: nothing is sent.
  const size_t sent = endpoint->received().size();
  form.address = "alias.farm.test";
  form.secret = "s3cret";
  EXPECT_FALSE(form.Check(&message));
  EXPECT_THAT(message, ::testing::EndsWith("(*ERR_CERT*)"));
  const std::vector<std::string> received = endpoint->received();
  ASSERT_GE(received.size(), sent);
  EXPECT_THAT(std::vector<std::string>(received.begin() + static_cast<long>(sent), received.end()),
              ::testing::Each(::testing::IsEmpty()));
  EXPECT_FALSE(form.may_close());

  // Nothing listens on the port: no certificate, so no name to match.
  form.address = kRelayName;
  form.port = "";
  EXPECT_FALSE(form.Check(&message));
  EXPECT_THAT(message, ::testing::EndsWith("(*ERR_CERT*)"));

  form.port = endpoint->port_text();
  EXPECT_TRUE(form.Check(&message));
  EXPECT_EQ(message, "Relay configuration complete.");
  EXPECT_TRUE(form.may_close());
  // The values typed were for the check alone.
  EXPECT_EQ(platform::ReadRegString(registry, Hive::kLocalMachine, platform::kClientKey, "shared"),
            "wrong");
}

// The configuration window keeps the secret sealed: the dialog opens it for the check.
TEST_F(RelayCheckTest, TheSealedSecretOfTheConfigurationWindowPassesTheCheck) {
  auto endpoint = Start();
  testing::TempMachine workstation;
  platform::SqliteRegistry registry(workstation.machine());
  client::ClientSettings saved;
  saved.ssl_relay_address = kRelayName;
  saved.ssl_port = endpoint->port_text();
  saved.shared = "s3cret";
  ASSERT_TRUE(
      client::SaveClientSettings(registry, workstation.machine(), saved, client::ClientLog()).ok());
  RelayForm form(registry, workstation.machine(), resolver_, settings_);
  EXPECT_EQ(form.secret, "s3cret");
  std::string message;
  EXPECT_TRUE(form.Check(&message)) << message;
}

}  // namespace
}  // namespace kavu::setup
