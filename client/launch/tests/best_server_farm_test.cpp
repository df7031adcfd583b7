// A best-server launch file negotiated with the real Dronel of an emulated farm.
#include <gtest/gtest.h>

#include <fstream>

#include "client/client_log.h"
#include "client/farm_command_client.h"
#include "client/launch/launch_file.h"
#include "client/tests/dripping_peer.h"
#include "client/tests/test_addresses.h"
#include "shared/peer_command_client.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/fake_resolver.h"

namespace kavu::client {
namespace {

// Both servers of the emulated farm are reachable by name through the fake resolver and run their
// own Dronel. The launch file asks TS1 for the best server of the key NOTE.
TEST(BestServerFarmTest, ALaunchFileGetsTheFarmsServerProgramAndWindowMode) {
  farm_testing::EmulatedFarm farm(2);
  testing::FakeResolver resolver;
  for (int i = 1; i <= 2; ++i) resolver.Add(farm.Name(i), farm.Address(i));
  ClientLog log;
  FarmCommandClient client(resolver, log, [] { return std::string(); });
  // Every server holds the same files, so the outcome does not depend on which server answers.
  farm.WriteEverywhere(
      {{"BRAX_SVR.TXT", {"TS1", "TS2"}},
       {"SL_FLAG.CNF", {"1"}},
       {"APPS.VLX", {"Everyone,NOTE,Notes,"}},
       {"SL_NOTE.LDI", {"0", "1", "1", "0", "0"}},
       {"SL_NOTE.SIF",
        {"TS2,/usr/bin/xclock,/tmp,Everyone,0", "TS1,/usr/bin/xclock,/tmp,Everyone,0"}},
       {"SL_NOTE.SCD", {"0", "0", "", "1", "0", "0"}}});
  ASSERT_TRUE(farm.StartDronel(1));
  ASSERT_TRUE(farm.StartDronel(2));

  testing::TempDir dir;
  std::ofstream(dir.path() / "note.tavik") << "*GETBEST*\r\nTS1\r\nNOTE\r\n";
  LaunchEnvironment env;
  env.launch_file = dir.path() / "note.tavik";
  env.account = {"alice", "ts"};
  env.server_list = {"TS1", "TS2"};
  std::vector<std::string> sent;
  // Each exchange is recorded as the command without its last character, then " -> " and the
  // reply, so a failed assertion prints the whole negotiation.
  env.farm_command = [&](const std::string& server, const std::string& command) {
    std::string reply = client.SendFarmCommand(server, kFarmCommandPort, command);
    sent.push_back(command.substr(0, command.size() - 1) + " -> " + reply);
    return reply;
  };
  env.set_relay = [&](const std::string& a, const std::string& p) { client.SetRelay(a, p); };
  LaunchSettings settings;
  ASSERT_EQ(LoadLaunchFile(env, &settings), LaunchResult::kConnect)
      << settings.pending_error << "\n"
      << ::testing::PrintToString(sent);
  // Either server may come back as the best one, so both are accepted.
  EXPECT_TRUE(settings.server_name == "TS1" || settings.server_name == "TS2")
      << settings.server_name;
  EXPECT_EQ(settings.program_line, "/usr/bin/xclock");
  EXPECT_EQ(settings.working_directory, "/tmp");
  EXPECT_TRUE(settings.farm_server);
  EXPECT_FALSE(settings.use_tls);
  // Five commands are expected in all.
  EXPECT_EQ(sent.size(), 5u) << ::testing::PrintToString(sent);
  // This guard keeps the index below within the vector even when the count check above failed.
  ASSERT_GE(sent.size(), 4u);
  // The rfind at position 0 is a prefix test: the fourth command is BEST4 for NOTE with the
  // account as TS\alice, whatever server the reply then names.
  EXPECT_EQ(sent[3].rfind("BEST4NOTE|TS\\alice -> ", 0), 0u) << sent[3];

  // The application published for TLS: the server comes with the relay service's port.
  farm.WriteEverywhere({{"SL_NOTE.SCD", {"0", "1", "", "1", "0", "0"}}});
  std::ofstream(dir.path() / "note.tavik") << "*GETBEST*\r\nTS1\r\nNOTE\r\n";
  LaunchSettings tls;
  ASSERT_EQ(LoadLaunchFile(env, &tls), LaunchResult::kConnect) << tls.pending_error;
  EXPECT_TRUE(tls.use_tls);
  EXPECT_EQ(tls.tls_port, 13389);
  EXPECT_TRUE(tls.server_name == "TS1" || tls.server_name == "TS2") << tls.server_name;
}

// The farm's own Dronel may name a server that this workstation's list does not hold (a farm
// that grew, or a reply of another farm): that server is not the workstation's farm.
TEST(BestServerFarmTest, ABestServerOutsideTheListGetsNoPassword) {
  // SL_NOTE.SIF lists TS2 alone here, so every load below gets TS2 as the best server.
  farm_testing::EmulatedFarm farm(2);
  testing::FakeResolver resolver;
  for (int i = 1; i <= 2; ++i) resolver.Add(farm.Name(i), farm.Address(i));
  ClientLog log;
  FarmCommandClient client(resolver, log, [] { return std::string(); });
  farm.WriteEverywhere({{"BRAX_SVR.TXT", {"TS1", "TS2"}},
                        {"SL_FLAG.CNF", {"1"}},
                        {"APPS.VLX", {"Everyone,NOTE,Notes,"}},
                        {"SL_NOTE.LDI", {"0", "1", "1", "0", "0"}},
                        {"SL_NOTE.SIF", {"TS2,/usr/bin/xclock,/tmp,Everyone,0"}},
                        {"SL_NOTE.SCD", {"0", "0", "", "1", "0", "0"}}});
  ASSERT_TRUE(farm.StartDronel(1));
  ASSERT_TRUE(farm.StartDronel(2));

  testing::TempDir dir;
  LaunchEnvironment env;
  env.launch_file = dir.path() / "note.tavik";
  env.account = {"alice", "ts"};
  env.farm_command = [&](const std::string& server, const std::string& command) {
    return client.SendFarmCommand(server, kFarmCommandPort, command);
  };
  struct Case {
    std::vector<std::string> server_list;
    bool farm_server;
  };
  // Three workstation lists: one without TS2, one holding it in lower case, and an empty one. Only
  // the second makes TS2 a farm server, so names match across letter case, and an empty list makes
  // no server the farm's.
  for (const Case& c : {Case{{"TS1"}, false}, Case{{"ts1", "ts2"}, true}, Case{{}, false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.server_list));
    // Each case writes the file again before it loads.
    std::ofstream(env.launch_file) << "*GETBEST*\r\nTS1\r\nNOTE\r\n";
    env.server_list = c.server_list;
    LaunchSettings settings;
    ASSERT_EQ(LoadLaunchFile(env, &settings), LaunchResult::kConnect) << settings.pending_error;
    EXPECT_EQ(settings.server_name, "TS2");
    EXPECT_EQ(settings.farm_server, c.farm_server);
    // ChooseCredentials hands over the callback's password only when the chosen server counts as
    // the farm's; otherwise the password is empty.
    EXPECT_EQ(ChooseCredentials(settings, env.account, [] { return "secret"; }).password,
              c.farm_server ? "secret" : "");
  }
}

// A farm server that drips its replies one byte a second: each command of the launch ends at the
// reply time-out, and the launch with "no servers".
TEST(BestServerFarmTest, ADrippingServerDoesNotHoldTheLaunch) {
  // At one byte a second, 40 bytes take far longer than the 2-second reply time-out set below, so
  // each command ends by time-out rather than by a full reply.
  DrippingPeer drip(UniqueTestAddress(), kFarmCommandPort, /*bytes=*/40);
  ASSERT_TRUE(drip.ok());
  testing::FakeResolver resolver;
  resolver.Add("DRIP", drip.address());
  ClientLog log;
  FarmClientSettings settings;
  settings.reply_timeout = std::chrono::milliseconds(2000);
  FarmCommandClient client(
      resolver, log, [] { return std::string(); }, settings);
  testing::TempDir dir;
  LaunchEnvironment env;
  env.launch_file = dir.path() / "note.tavik";
  std::ofstream(env.launch_file) << "*GETBEST*\r\nDRIP\r\nNOTE\r\n";
  env.account = {"alice", "ts"};
  env.server_list = {"DRIP"};
  env.farm_command = [&](const std::string& server, const std::string& command) {
    return client.SendFarmCommand(server, kFarmCommandPort, command);
  };
  std::vector<std::string> dialogs;
  env.error_dialog = [&](std::string_view text) { dialogs.emplace_back(text); };
  auto start = std::chrono::steady_clock::now();
  LaunchSettings launch;
  // With no usable reply from the only listed server, the launch ends at once and shows one "no
  // servers" error.
  EXPECT_EQ(LoadLaunchFile(env, &launch), LaunchResult::kExitNow);
  // The 20-second bound shows that each command was cut off by the time-out and did not wait out
  // the whole drip.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(dialogs, std::vector<std::string>{std::string(kNoServersMessage)});
  // At least one connection shows the launch really reached the peer rather than failing before
  // dialling.
  EXPECT_GE(drip.connections(), 1);
}

}  // namespace
}  // namespace kavu::client
