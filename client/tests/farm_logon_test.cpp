/*
 * Runs FarmLogon against one emulated farm node that has a real user account. It covers the server
 * list read from the registry, trying servers in turn, caching credentials and the alternate user
 * on acceptance, clearing that cache when the dialog opens, the farm's throttling of repeated
 * failures, and refusing to send credentials through a relay that fails its certificate or secret
 * check. Each test gets a new farm, workstation and registry.
 */
#include "client/farm_logon.h"

#include <gtest/gtest.h>

#include <atomic>

#include "client/credential_cache.h"
#include "client/server_list.h"
#include "client/tests/test_addresses.h"
#include "platform/accounts/account_store.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/temp_machine.h"
#include "tests/support/tls_endpoint.h"

namespace kavu::client {
namespace {

using namespace std::chrono_literals;
using platform::Hive;

class FarmLogonFarmTest : public ::testing::Test {
 protected:
  // client_ is declared after resolver_ and log_, so both are already constructed when it receives
  // them; TS1 is mapped once the farm's address exists.
  FarmLogonFarmTest() : farm_(1), client_(resolver_, log_, [] { return std::string("s3cret"); }) {
    resolver_.Add("TS1", farm_.Address(1));
  }
  void SetUp() override {
    farm_.Write(1, {{"BRAX_SVR.TXT", {"TS1"}}});
    ASSERT_TRUE(farm_.StartDronel(1));
    // Adds the account on the farm node itself, so the logon is checked by the farm, not by the
    // test.
    platform::AccountStore accounts(farm_.Machine(1), 1000);
    std::string error;
    ASSERT_TRUE(accounts.AddUser("alice", "Wonder-1", &error)) << error;
  }
  void SetServers(const std::string& list) {
    ASSERT_EQ(platform::WriteRegString(reg_, Hive::kLocalMachine, platform::kClientKey,
                                       kServerListValue, list),
              platform::kErrorSuccess);
  }
  // Passes a copy of the password and checks that Logon empties the caller's string whatever the
  // outcome.
  FarmLogon::Result Logon(const std::string& user, const std::string& password) {
    std::string typed = password;
    FarmLogon::Result r = FarmLogon(client_, reg_, ws_.machine(), log_).Logon(user, "TS1", typed);
    EXPECT_EQ(typed, "");
    return r;
  }

  farm_testing::EmulatedFarm farm_;
  testing::TempMachine ws_;
  testing::FakeResolver resolver_;
  ClientLog log_;
  FarmCommandClient client_;
  testing::FakeRegistry reg_;
};

TEST_F(FarmLogonFarmTest, AsksTheServersInTurnUntilOneAccepts) {
  // With no server-list value in the registry, there is nothing to ask.
  EXPECT_FALSE(FarmLogon(client_, reg_, ws_.machine(), log_).HasServers());
  struct Case {
    std::string servers;
    std::string password;
    FarmLogon::Outcome outcome;
    std::string server;
  };
  // The second case shows an unreachable name and empty entries being skipped, and a ":port"
  // suffix stripped before lookup; a wrong password yields kRefused with no server.
  for (const Case& c : std::vector<Case>{
           {"TS1", "Wonder-1", FarmLogon::Outcome::kAccepted, "TS1"},
           // Unreachable and empty entries are passed over; a port is cut off.
           {"NOWHERE,,TS1:30000,", "Wonder-1", FarmLogon::Outcome::kAccepted, "TS1"},
           {"TS1,", "wrong", FarmLogon::Outcome::kRefused, ""},
       }) {
    SetServers(c.servers);
    EXPECT_TRUE(FarmLogon(client_, reg_, ws_.machine(), log_).HasServers());
    FarmLogon::Result r = Logon("alice", c.password);
    EXPECT_EQ(r.outcome, c.outcome) << c.servers;
    EXPECT_EQ(r.server, c.server) << c.servers;
    // An accepted logon is cached under the server name used as the account's domain, "TS1".
    std::optional<std::string> cached = ReadCachedPassword(reg_, ws_.machine(), {"alice", "TS1"});
    if (c.outcome == FarmLogon::Outcome::kAccepted) {
      EXPECT_EQ(cached, "Wonder-1") << c.servers;
      EXPECT_EQ(GetAlternateUser(reg_), (Account{"alice", "TS1"}));
      EXPECT_EQ(platform::ReadRegString(reg_, Hive::kLocalMachine, platform::kClientKey, "Domain"),
                "TS1");
    }
    // Only a refusal sets the status text; an acceptance leaves it empty.
    EXPECT_EQ(r.status, c.outcome == FarmLogon::Outcome::kRefused
                            ? std::string(FarmLogon::kRefusedStatus)
                            : std::string())
        << c.servers;
  }
}

TEST_F(FarmLogonFarmTest, OpeningTheDialogClearsTheLastLogon) {
  SetServers("TS1");
  ASSERT_EQ(Logon("alice", "Wonder-1").outcome, FarmLogon::Outcome::kAccepted);
  ASSERT_TRUE(ReadCachedPassword(reg_, ws_.machine(), {"alice", "TS1"}));
  // Prepare returns the last accepted account and deletes that account's cached password.
  EXPECT_EQ(FarmLogon(client_, reg_, ws_.machine(), log_).Prepare(), (Account{"alice", "TS1"}));
  EXPECT_FALSE(ReadCachedPassword(reg_, ws_.machine(), {"alice", "TS1"}));
}

TEST_F(FarmLogonFarmTest, TheFarmThrottlesGuessing) {
  SetServers("TS1,");
  // Each wrong guess counts toward the farm's limit on failures from this client's address.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Logon("alice", "guess").outcome, FarmLogon::Outcome::kRefused);
  // Five failures from this address: the right password is refused too, for a while.
  EXPECT_EQ(Logon("alice", "Wonder-1").outcome, FarmLogon::Outcome::kRefused);
}

TEST_F(FarmLogonFarmTest, ARelayThatFailsItsCheckGetsNoCredentials) {
  SetServers("TS1,");
  struct Case {
    testing::TlsEndpoint::Mode mode;
    std::string common_name;
    FarmLogon::Outcome outcome;
    std::string_view error;
  };
  // One endpoint refuses the secret; the other presents a certificate whose common name differs,
  // although "relay.test" is among its alternative names.
  for (const Case& c : std::vector<Case>{
           {testing::TlsEndpoint::Mode::kRefuseSecret, "relay.test", FarmLogon::Outcome::kBadSecret,
            FarmLogon::kBadSecretError},
           {testing::TlsEndpoint::Mode::kNormal, "other.test", FarmLogon::Outcome::kBadCertificate,
            FarmLogon::kBadCertError},
       }) {
    testing::TlsEndpoint::Options o;
    o.address = UniqueTestAddress();
    o.common_name = c.common_name;
    o.alt_names = {"relay.test"};
    o.secret = "s3cret";
    o.mode = c.mode;
    testing::TlsEndpoint endpoint(o);
    ASSERT_TRUE(endpoint.ok());
    resolver_.Add("relay.test", o.address);
    FarmClientSettings settings;
    // The endpoint's own CA file is trusted, so the chain itself checks out and only the name or
    // the secret can fail.
    settings.relay_ca_file = endpoint.ca_file().string();
    FarmCommandClient relayed(
        resolver_, log_, [] { return std::string("s3cret"); }, settings);
    relayed.SetRelay("relay.test", endpoint.port_text());
    std::string password = "Wonder-1";
    FarmLogon::Result r =
        FarmLogon(relayed, reg_, ws_.machine(), log_).Logon("alice", "TS1", password);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(password, "");
    // Waits until the endpoint has recorded its one connection before checking what it received.
    ASSERT_TRUE(testing::WaitUntil([&] { return endpoint.received().size() == 1; }, 5s));
    // Only the check went out (or nothing, for a refused certificate).
    EXPECT_EQ(endpoint.received()[0],
              c.outcome == FarmLogon::Outcome::kBadSecret ? "^s3cret\n\n" : "");
  }
}

}  // namespace
}  // namespace kavu::client
