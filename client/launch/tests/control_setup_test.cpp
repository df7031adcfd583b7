/*
 * Tests the step that turns LaunchSettings and session credentials into the control's RdpSettings,
 * and the helpers around it. These are the session window's bounds, name resolution for a direct
 * connection, the plugin list read from the machine's settings, and the relay tunnel's start,
 * including one whose listener cannot bind. Each test calls the function directly with a fake
 * resolver, a fake registry or a real TTCPRDPDaemon on a temporary log.
 */
#include "client/launch/control_setup.h"

#include <gtest/gtest.h>

#include "client/tunnel/relay_tunnel.h"
#include "tests/support/fake_registry.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/temp_machine.h"

namespace kavu::client {
namespace {

using namespace std::chrono_literals;

// Every ControlSettings call here gets this 1024x768 desktop at the origin.
const WindowBounds kDesktop{0, 0, 1024, 768};

// A seamless launch of one program on ts1 is the base that each case changes one thing of.
LaunchSettings Seamless() {
  LaunchSettings s;
  s.server_name = "ts1";
  s.seamless = true;
  s.program_line = "/usr/bin/xclock";
  s.working_directory = "/tmp";
  return s;
}

TEST(ControlSetupTest, TheControlGetsWhatTheLaunchSays) {
  struct Case {
    const char* label;
    LaunchSettings launch;
    SessionCredentials credentials;
    std::function<void(const platform::RdpSettings&)> check;
  };
  LaunchSettings port3390 = Seamless();
  port3390.rdp_port = "3390";
  LaunchSettings fixed = Seamless();
  fixed.seamless = false;
  fixed.fixed = {10, 20, 800, 600};
  LaunchSettings devices = Seamless();
  devices.redirect_drives = devices.redirect_ports = true;
  LaunchSettings monitor0 = Seamless();
  monitor0.single_monitor_width = 1280;
  monitor0.single_monitor_height = 1024;
  // Each case's check reads the RdpSettings that ControlSettings builds from its launch and
  // credentials.
  const Case cases[] = {
      {"credentials complete",
       Seamless(),
       {"alice", "CORP", "pw"},
       [](const platform::RdpSettings& r) {
         EXPECT_EQ(r.user_name, "alice");
         EXPECT_EQ(r.domain, "CORP");
         EXPECT_EQ(r.clear_text_password, "pw");
       }},
      {"no password: the session asks",
       Seamless(),
       {"alice", "CORP", ""},
       [](const platform::RdpSettings& r) {
         // Without a password, user and domain are left empty too, so the session asks for all
         // three.
         EXPECT_EQ(r.user_name, "");
         EXPECT_EQ(r.domain, "");
       }},
      {"seamless",
       Seamless(),
       {},
       [](const platform::RdpSettings& r) {
         EXPECT_EQ(r.server, "ts1");
         EXPECT_EQ(r.start_program, "/usr/bin/xclock");
         EXPECT_EQ(r.work_dir, "/tmp");
         // Only a seamless launch gets the "SEAMLES" channel; the fixed case expects none.
         EXPECT_EQ(r.virtual_channels, std::vector<std::string>{"SEAMLES"});
         EXPECT_EQ(r.desktop_width, 1024);
         // 768 less 32 gives 736, the height a seamless session gets on this desktop.
         EXPECT_EQ(r.desktop_height, 736);
         EXPECT_EQ(r.rdp_port, 3389) << "the default leaves the port alone";
         EXPECT_FALSE(r.enable_auto_reconnect);
         EXPECT_EQ(r.certificate_store, "/home/u/.kavu");
       }},
      {"monitor 0 only: 32 pixels off once",
       monitor0,
       {},
       [](const platform::RdpSettings& r) {
         EXPECT_EQ(r.desktop_width, 1280);
         // 1024 less 32 gives 992: the single monitor's size replaces the desktop's, and the 32
         // pixels come off its height once, not twice.
         EXPECT_EQ(r.desktop_height, 992);
       }},
      {"port 3390",
       port3390,
       {},
       [](const platform::RdpSettings& r) { EXPECT_EQ(r.rdp_port, 3390); }},
      {"fixed 800x600",
       fixed,
       {},
       [](const platform::RdpSettings& r) {
         EXPECT_EQ(r.desktop_width, 800);
         EXPECT_EQ(r.desktop_height, 600);
         EXPECT_TRUE(r.virtual_channels.empty());
         // A fixed window gets smart sizing and keeps the size it asked for as the remote desktop.
         EXPECT_TRUE(r.smart_sizing);
       }},
      {"redirections",
       devices,
       {},
       [](const platform::RdpSettings& r) {
         EXPECT_TRUE(r.redirect_drives);
         EXPECT_FALSE(r.redirect_printers);
         EXPECT_TRUE(r.redirect_ports);
       }},
  };
  for (const Case& c : cases) {
    // The third argument is the plugin list, empty here. The fifth is the folder that comes back
    // as certificate_store.
    c.check(ControlSettings(c.launch, c.credentials, "", kDesktop, "/home/u/.kavu"));
    // The first failing case is named and the loop stops, so later cases do not bury it.
    if (HasFailure()) ADD_FAILURE() << "in case: " << c.label;
    if (HasFailure()) break;
  }
  // A fixed 800x600 window at 10,20 gets bounds 16 wider and 58 taller (816x658), while its
  // position stays as asked.
  EXPECT_EQ(SessionWindowBounds(fixed, kDesktop), (WindowBounds{10, 20, 816, 658}));
  // A seamless window starts at top 768, the desktop's height, which places it just below the
  // visible area.
  EXPECT_EQ(SessionWindowBounds(Seamless(), kDesktop), (WindowBounds{0, 768, 1024, 736}))
      << "below the visible desktop until the first region";
}

TEST(ControlSetupTest, ADirectConnectionDialsTheAddressOfTheServersName) {
  testing::FakeResolver resolver;
  resolver.Add("TS2", "127.0.0.12");
  struct Case {
    const char* server;
    const char* certificate_name;
    const char* dialled;
    const char* checked_as;
  };
  // "ts2" resolves through the resolver's "TS2", so lookup ignores letter case, and the name is
  // kept for the certificate check. A set certificate name wins over it. A literal address or an
  // unknown name is dialled as given, with nothing to check the certificate against.
  const Case cases[] = {
      {"ts2", "", "127.0.0.12", "ts2"},
      {"127.0.0.14", "", "127.0.0.14", ""},
      {"nowhere.example", "", "nowhere.example", ""},
      {"TS2", "ts2.farm.example", "127.0.0.12", "ts2.farm.example"},
  };
  for (const Case& c : cases) {
    platform::RdpSettings s;
    s.server = c.server;
    s.certificate_name = c.certificate_name;
    ResolveServer(resolver, &s);
    EXPECT_EQ(s.server, c.dialled) << c.server;
    EXPECT_EQ(s.certificate_name, c.checked_as) << c.server;
  }
}

TEST(ControlSetupTest, PluginsAreTheNamesOfTheMachinesValues) {
  testing::FakeRegistry registry;
  EXPECT_EQ(ReadPluginDlls(registry), "") << "a missing key gives nothing";
  platform::WriteRegString(registry, platform::Hive::kLocalMachine, kPluginsKey, "a.dll", "");
  platform::WriteRegString(registry, platform::Hive::kLocalMachine, kPluginsKey, "b.dll", "x");
  // The value names are joined with commas in the order written, and their data ("" and "x") plays
  // no part.
  EXPECT_EQ(ReadPluginDlls(registry), "a.dll,b.dll");
  EXPECT_EQ(ControlSettings(Seamless(), {}, ReadPluginDlls(registry), kDesktop, "").plugin_dlls,
            "a.dll,b.dll");
}

TEST(ControlSetupTest, TheTunnelsPortWinsAndAProxyAloneStillTunnels) {
  LaunchSettings tls = Seamless();
  tls.use_tls = true;
  tls.rdp_port = "3390";
  // TLS alone needs a tunnel, even with a port of its own.
  EXPECT_TRUE(NeedsTunnel(tls, {}));
  // A proxy counts only with its port: a name and port tunnel, while a name alone does not.
  EXPECT_TRUE(NeedsTunnel(Seamless(), {"proxy", "8080", "", ""}));
  EXPECT_FALSE(NeedsTunnel(Seamless(), {"proxy", "", "", ""}));
  EXPECT_FALSE(NeedsTunnel(Seamless(), {}));

  testing::TempDir dir;
  RelayLog log(dir.path() / "tavik.txt", " >  ");
  testing::FakeResolver resolver;
  TunnelSettings ts;
  // The tunnel listens on the loopback address.
  ts.address_rule = platform::AddressRule("127.0.0.1");
  ts.resolver = &resolver;
  TunnelShared shared;
  TTCPRDPDaemon daemon(ts, shared, log);
  platform::RdpSettings control = ControlSettings(tls, {}, "", kDesktop, "");
  ASSERT_EQ(control.rdp_port, 3390);
  ASSERT_TRUE(StartRelayTunnel(daemon, shared, &control));
  EXPECT_EQ(control.server, "127.0.0.1");
  EXPECT_EQ(control.rdp_port, daemon.TunnelPort());
  EXPECT_NE(control.rdp_port, 3390);
  EXPECT_EQ(control.certificate_name, "ts1");
}

TEST(ControlSetupTest, ATunnelThatCannotListenEndsTheLaunchWithoutWaitingLong) {
  testing::TempDir dir;
  RelayLog log(dir.path() / "tavik.txt", " >  ");
  testing::FakeResolver resolver;
  TunnelSettings ts;
  ts.address_rule = platform::AddressRule("no-such-address");  // nothing can bind there
  ts.resolver = &resolver;
  TunnelShared shared;
  TTCPRDPDaemon daemon(ts, shared, log);
  platform::RdpSettings control;
  control.server = "ts1";
  auto start = std::chrono::steady_clock::now();
  // Two seconds is only the longest wait; the check below needs a failure well within one.
  EXPECT_FALSE(StartRelayTunnel(daemon, shared, &control, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a failed bind publishes port 0";
  EXPECT_EQ(daemon.TunnelPort(), 0);
  // The failure is left in TunnelShared as the end of the launch with the tunnel message, not only
  // as the false return.
  EXPECT_TRUE(shared.end_launch());
  EXPECT_EQ(shared.pending_error(), kTunnelDidNotStartMessage);
  EXPECT_EQ(control.server, "ts1") << "the control is left as it was";
}

}  // namespace
}  // namespace kavu::client
