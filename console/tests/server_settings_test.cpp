// The defaults and server configuration windows' round trips over a real store and registry.
#include "console/server_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/tests/console_fixture.h"
#include "platform/registry/registry_sqlite.h"

namespace kavu::pellow {
namespace {

using ::testing::ElementsAre;

class ServerSettingsTest : public testing::ConsoleFixture {
 protected:
  // The registry is opened on the same machine as the fixture's store.
  ServerSettingsTest() : registry_(machine_.machine()) {}

  // Reads a value under the local parameters key. It returns nullopt when the value was never
  // written.
  std::optional<std::string> Param(const char* name) {
    return platform::ReadRegString(registry_, platform::Hive::kLocalMachine,
                                   platform::kLocalParamsKey, name);
  }

  platform::SqliteRegistry registry_;
};

TEST_F(ServerSettingsTest, DefaultsReadMissingLinesAsOnAndWriteFiveLines) {
  Write("SL_FLAG.CNF", {"2"});
  auto console = StartConsole();
  DefaultSettings fresh(*console);
  // Without SL_GEN.LDI every resource reads as on, and Apply is off.
  EXPECT_EQ(fresh.resources(), (std::array<bool, 5>{true, true, true, true, true}));
  EXPECT_FALSE(fresh.apply_enabled());

  Write("SL_GEN.LDI", {"0", "1", "x"});
  DefaultSettings settings(*console);
  // "0" and "x" both read as off. Only lines missing past the end of the file default to on.
  EXPECT_EQ(settings.resources(), (std::array<bool, 5>{false, true, false, true, true}));
  settings.SetResource(0, true);
  // Any change enables Apply, even one that is undone again.
  settings.SetResource(0, false);  // one change and back still counts
  EXPECT_TRUE(settings.apply_enabled());
  // Ok writes all five lines, raises the counter from 2 to 3 and turns Apply off again.
  settings.Ok();
  EXPECT_THAT(Read("SL_GEN.LDI"), ElementsAre("0", "1", "0", "1", "1"));
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("3"));
  EXPECT_FALSE(settings.apply_enabled());
}

TEST_F(ServerSettingsTest, TheServerConfigurationRoundTripsNamesAndPorts) {
  Write("BRAX_SVR.TXT", {"TS1", "TS2", "TS3"});
  Write("ALTERNATE_SVR.TXT", {"ts1.example.test", "", "", "stale.example.test"});
  Write("SL_FLAG.CNF", {"9"});
  auto console = StartConsole();
  ServerConfiguration config(*console, registry_);
  // The alternate names are cut to the number of servers, so the stale fourth line is not shown.
  EXPECT_THAT(config.alternates(), ElementsAre("ts1.example.test", "", ""));
  EXPECT_EQ(config.fqdn(), "");
  EXPECT_EQ(config.ssl_port(), "13389") << "where the relay listens without the value";
  EXPECT_EQ(config.rdp_port(), "3389");
  // Close with no change returns true without asking anything.
  EXPECT_TRUE(config.Close());  // nothing changed: no question

  config.SetAlternate(2, "ts3.example.test");
  answer_ = false;
  EXPECT_FALSE(config.Close());
  EXPECT_THAT(asked_, ElementsAre("You have unsaved changes. Do you wish to close ?"));
  // Apply writes the defaults shown on screen into the registry, not just the changed alternate,
  // and raises the counter from 9 to 10.
  ASSERT_TRUE(config.Apply());
  EXPECT_TRUE(config.Close());
  EXPECT_THAT(Read("ALTERNATE_SVR.TXT"), ElementsAre("ts1.example.test", "", "ts3.example.test"));
  EXPECT_EQ(Param("SSL_Port"), "13389");
  EXPECT_EQ(Param("RDPLoopbackPort"), "3389");
  EXPECT_EQ(Param("myFQDN"), "");
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("10"));

  // "&INVALID&" is taken as an RDP port, while the cases below refuse it as an SSL port.
  config.SetRdpPort("&INVALID&");
  config.SetFqdn("ts1.example.test");
  ASSERT_TRUE(config.Apply());
  ServerConfiguration reopened(*console, registry_);
  EXPECT_EQ(reopened.rdp_port(), "&INVALID&");
  EXPECT_EQ(reopened.fqdn(), "ts1.example.test");
}

TEST_F(ServerSettingsTest, BadNamesAndPortsAreRefusedAndNothingIsWritten) {
  Write("BRAX_SVR.TXT", {"TS1"});
  auto console = StartConsole();
  struct Case {
    const char* name;
    std::function<void(ServerConfiguration&)> change;
  };
  // Each case changes one field. Apply must refuse with a single box and write neither the file
  // nor the registry.
  const Case cases[] = {
      {"comma", [](ServerConfiguration& c) { c.SetAlternate(0, "a,b"); }},
      {"pipe", [](ServerConfiguration& c) { c.SetAlternate(0, "a|b"); }},
      {"control", [](ServerConfiguration& c) { c.SetAlternate(0, "a\tb"); }},
      {"port zero", [](ServerConfiguration& c) { c.SetSslPort("0"); }},
      {"port too large", [](ServerConfiguration& c) { c.SetSslPort("65536"); }},
      {"port with sign", [](ServerConfiguration& c) { c.SetRdpPort("+3389"); }},
      {"port empty", [](ServerConfiguration& c) { c.SetRdpPort(""); }},
      {"relay off is no SSL port", [](ServerConfiguration& c) { c.SetSslPort("&INVALID&"); }},
  };
  for (const Case& c : cases) {
    shown_.clear();
    ServerConfiguration config(*console, registry_);
    c.change(config);
    EXPECT_FALSE(config.Apply()) << c.name;
    EXPECT_EQ(shown_.size(), 1u) << c.name;
    EXPECT_THAT(Read("ALTERNATE_SVR.TXT"), ElementsAre("<missing>")) << c.name;
    EXPECT_EQ(Param("SSL_Port"), std::nullopt) << c.name;
  }
  // 1 and 65535 are the accepted ends of the port range.
  EXPECT_TRUE(ServerConfiguration::IsValidPort("65535"));
  EXPECT_TRUE(ServerConfiguration::IsValidPort("1"));
}

TEST_F(ServerSettingsTest, AServerListThatChangedMeanwhileIsReloadedInsteadOfWritten) {
  Write("BRAX_SVR.TXT", {"TS1", "TS2"});
  Write("ALTERNATE_SVR.TXT", {"", "ts2.example.test"});
  auto console = StartConsole();
  ServerConfiguration config(*console, registry_);
  config.SetAlternate(0, "ts1.example.test");
  // The load balancer removed TS1 (and left the alternate names as they were).
  Write("BRAX_SVR.TXT", {"TS2"});
  // The server list changed since the window opened, so Apply warns, reloads and writes nothing.
  EXPECT_FALSE(config.Apply());
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].first, BoxKind::kWarning);
  EXPECT_THAT(Read("ALTERNATE_SVR.TXT"), ElementsAre("", "ts2.example.test"));
  EXPECT_THAT(config.servers(), ElementsAre("TS2"));
  // Alternates stay matched by position, so TS2, now first, shows the first line of the unchanged
  // file, which is empty. After the reload Apply is off.
  EXPECT_THAT(config.alternates(), ElementsAre(""));
  EXPECT_FALSE(config.apply_enabled());
  EXPECT_EQ(Param("SSL_Port"), std::nullopt);
}

}  // namespace
}  // namespace kavu::pellow
