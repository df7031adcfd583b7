// The launch road as a user takes it: `tavik RDP launch-file` on a workstation asks a farm of two
// servers for the best server, logs on there through the logon library and shows the published
// program's window on the workstation's own screen, straight or through the TLS tunnel and
// Wendra; a second launch goes into the same session, and the programs' end ends the launch.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "client/client_log.h"
#include "client/client_settings.h"
#include "client/credential_cache.h"
#include "client/launch/session_reuse.h"
#include "client/logon_account.h"
#include "client/server_list.h"
#include "platform/accounts/account_store.h"
#include "platform/desktop/child_process.h"
#include "platform/desktop/x_capture.h"
#include "platform/desktop/x_display.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "relay/relay_settings.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/child_process.h"
#include "tests/support/http_connect_proxy.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::farm_testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramPath;
using testing::WaitUntil;

constexpr uint32_t kBackground = 0x204060;  // the workstation's root
// The relay's port of a fresh server: nothing sets it.
constexpr uint16_t kTlsPort = 13389;

// A published program: kavu-test-color-window at a fixed place on the session's display.
struct Program {
  const char* reference;
  int x, y, w, h;
  uint32_t rgb;
  bool tls;

  std::string Line() const {
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06X", rgb);
    return ProgramPath("kavu-test-color-window").string() + " " + std::to_string(x) + " " +
           std::to_string(y) + " " + std::to_string(w) + " " + std::to_string(h) + " " + colour;
  }
  bool Contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

constexpr Program kPaint{"PAINT", 120, 90, 240, 160, 0xE07010, false};
constexpr Program kChart{"CHART", 520, 330, 200, 120, 0x30A050, false};
constexpr Program kSecure{"SECURE", 300, 200, 220, 140, 0xC02080, true};

bool Near(uint32_t a, uint32_t b) {
  for (int shift : {0, 8, 16}) {
    int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d > 32 || d < -32) return false;  // RemoteFX is lossy, most at the edges
  }
  return true;
}

class LaunchRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    if (platform::FindProgram("openbox").empty()) GTEST_SKIP() << "openbox is not installed";
    farm_ = std::make_unique<EmulatedFarm>(2);
    Files published = {{"BRAX_SVR.TXT", {"TS1", "TS2"}}, {"SL_FLAG.CNF", {"1"}}};
    Lines apps;
    for (const Program& p : {kPaint, kChart, kSecure}) {
      const std::string ref = p.reference;
      apps.push_back("Everyone," + ref + "," + ref + ",");
      published["SL_" + ref + ".LDI"] = {"0", "1", "1", "0", "0"};
      // Only TS1 runs them, so that every launch meets the same session.
      published["SL_" + ref + ".SIF"] = {"TS1," + p.Line() + ",/tmp,Everyone,0"};
      published["SL_" + ref + ".SCD"] = {"0", p.tls ? "1" : "0", "", "0", "0", "0"};
    }
    published["APPS.VLX"] = apps;
    farm_->WriteEverywhere(published);
    for (int i = 1; i <= 2; ++i) {
      const platform::Machine& server = farm_->Machine(i);
      reapers_.push_back(std::make_unique<testing::MachineReaper>(server));
      ASSERT_TRUE(platform::AccountStore(server, 1000).AddUser("alice", "secret"));
      platform::SqliteRegistry registry(server);
      ASSERT_EQ(
          platform::WriteRegString(registry, platform::Hive::kLocalMachine,
                                   "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                                   "GinaDLL", "kavu.dll"),
          platform::kErrorSuccess);
      const std::vector<std::string> env = {server.RootEnvironmentEntry()};
      farm_->StartProcessOn(i, {ProgramPath("kavu-termsrv").string(), "--run"});
      ASSERT_EQ(testing::RunProgram({ProgramPath("wendra").string(), "/INSTALL"}, env).exit_code,
                0);
      ASSERT_EQ(testing::RunProgram(
                    {ProgramPath("kavu-sc").string(), "start", "KAVUTRANSEC", "--wait"}, env)
                    .exit_code,
                0);
      ASSERT_TRUE(farm_->StartDronel(i));
      farm_->StartCalvot(i, 1000ms);
    }
    for (int i = 1; i <= 2; ++i) {
      for (uint16_t port : {uint16_t{3389}, kTlsPort})
        ASSERT_TRUE(testing::WaitUntilListening(farm_->Address(i), port))
            << farm_->Name(i) << " does not listen on " << port;
    }

    // The workstation: alice's account for the farm with its cached password, session reuse.
    ASSERT_NO_FATAL_FAILURE(SetUpWorkstation("WS1", farm_->Address(9), &workstation_,
                                             &workstation_reaper_, &display_, &capture_));
  }

  void SetUpWorkstation(const std::string& name, const std::string& address,
                        std::unique_ptr<platform::Machine>* machine,
                        std::unique_ptr<testing::MachineReaper>* reaper,
                        std::unique_ptr<platform::XDisplay>* display,
                        std::unique_ptr<platform::XCapture>* capture) {
    platform::MachineConfig ws;
    ws.name = name;
    ws.address = address;
    *machine = std::make_unique<platform::Machine>(testing::MachineIn(farm_->dir(), ws));
    *reaper = std::make_unique<testing::MachineReaper>(**machine);
    {
      platform::SqliteRegistry registry(**machine);
      ASSERT_EQ(platform::WriteRegString(registry, platform::Hive::kLocalMachine,
                                         platform::kClientKey, client::kAlternateLogonValue, "1"),
                platform::kErrorSuccess);
      ASSERT_EQ(platform::WriteRegString(registry, platform::Hive::kLocalMachine,
                                         platform::kClientKey, client::kSessionReuseValue, "1"),
                platform::kErrorSuccess);
      ASSERT_EQ(
          platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kClientKey,
                                   client::kServerListValue, "TS1,TS2,"),
          platform::kErrorSuccess);
      const client::Account alice{"alice", "TS1"};
      ASSERT_TRUE(client::SetAlternateUser(registry, alice));
      client::ClientLog log;
      ASSERT_TRUE(client::SaveCredentials(registry, **machine, alice, "secret", log));
    }

    platform::DisplayOptions options;
    options.window_manager = false;
    testing::StartTestDisplay(options, display);
    if (!*display) return;
    SetRootColour((*display)->name(), kBackground);
    std::string error;
    *capture = platform::XCapture::Open((*display)->name(), &error);
    ASSERT_NE(*capture, nullptr) << error;
  }

  void TearDown() override {
    tavik_.clear();
    capture2_.reset();
    if (display2_) display2_->Stop();
    display2_.reset();
    workstation2_reaper_.reset();
    capture_.reset();
    if (display_) display_->Stop();
    display_.reset();
    workstation_reaper_.reset();
    reapers_.clear();
    farm_.reset();
  }

  static void SetRootColour(const std::string& display, uint32_t rgb) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }

  // The machine's list of the farm, as the find-host dialog writes it.
  void SetServerList(const std::string& list) {
    platform::SqliteRegistry registry(*workstation_);
    ASSERT_EQ(platform::WriteRegString(registry, platform::Hive::kLocalMachine,
                                       platform::kClientKey, client::kServerListValue, list),
              platform::kErrorSuccess);
  }

  // `tavik RDP` for a best-server launch file of the published program naming `server`.
  testing::ChildProcess& Launch(const Program& program, const std::string& server) {
    return Launch(program, nullptr, nullptr, server);
  }

  // The same on the first workstation or on `machine` with its `display`.
  testing::ChildProcess& Launch(const Program& program, const platform::Machine* machine = nullptr,
                                const platform::XDisplay* display = nullptr,
                                const std::string& server = "TS1") {
    if (machine == nullptr) machine = workstation_.get();
    if (display == nullptr) display = display_.get();
    const fs::path file = farm_->dir().path() / (std::string(program.reference) + ".tavik");
    std::ofstream(file) << "*GETBEST*\r\n" << server << "\r\n" << program.reference << "\r\n";
    tavik_.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{ProgramPath("tavik").string(), "RDP", file.string()},
        std::vector<std::string>{machine->RootEnvironmentEntry(), "DISPLAY=" + display->name(),
                                 "QT_QPA_PLATFORM=xcb", "HOME=" + farm_->dir().path().string()}));
    return *tavik_.back();
  }

  static uint32_t Pixel(const platform::XCapture& capture, int x, int y) {
    const uint8_t* p = capture.pixels() + y * capture.stride() + x * 4;
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  }

  // The whole screen (the first workstation's, or `screen`): each shown program's colour inside
  // its rectangle, the workstation's background everywhere else. Empty when so, else where it
  // is not.
  std::string Mismatch(const std::vector<Program>& shown, platform::XCapture* screen = nullptr) {
    platform::XCapture& capture = screen != nullptr ? *screen : *capture_;
    std::vector<platform::CaptureRect> changed;
    std::string error;
    if (!capture.Grab(&changed, &error)) return "no picture: " + error;
    std::ostringstream out;
    int wrong = 0;
    for (int y = 0; y < capture.height(); ++y) {
      for (int x = 0; x < capture.width(); ++x) {
        uint32_t want = kBackground;
        bool exact = true;
        for (const Program& p : shown) {
          if (p.Contains(x, y)) want = p.rgb, exact = false;
        }
        const uint32_t got = Pixel(capture, x, y);
        if (exact ? got == want : Near(got, want)) continue;
        if (wrong++ < 4)
          out << x << "," << y << " is " << std::hex << got << " not " << want << std::dec << "; ";
      }
    }
    if (wrong > 0) out << wrong << " pixels wrong";
    return out.str();
  }

  // Waits until the screen shows exactly `shown`; the last mismatch when it does not.
  ::testing::AssertionResult ScreenShows(const std::vector<Program>& shown,
                                         std::chrono::milliseconds limit,
                                         platform::XCapture* screen = nullptr) {
    std::string last;
    if (WaitUntil([&] { return (last = Mismatch(shown, screen)).empty(); }, limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << last;
  }

  // Processes of TS1's session `id` running the published program.
  std::vector<pid_t> Running(uint32_t id, const Program& program) const {
    std::vector<pid_t> out;
    const fs::path exe = ProgramPath("kavu-test-color-window");
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06X", program.rgb);
    for (pid_t pid : platform::SessionProcesses(farm_->Machine(1), id)) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != exe) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      std::string cmdline((std::istreambuf_iterator<char>(in)), {});
      if (cmdline.find(colour) != std::string::npos) out.push_back(pid);
    }
    return out;
  }

  std::vector<uint32_t> Sessions(int server) const {
    std::vector<uint32_t> ids;
    for (const platform::SessionInfo& s : platform::SessionTable(farm_->Machine(server)).List())
      ids.push_back(s.id);
    return ids;
  }

  // Ends the program in the session by its pid, as its user closing it would.
  void End(const Program& program) {
    std::vector<pid_t> pids = Running(1, program);
    ASSERT_EQ(pids.size(), 1u) << program.reference;
    kill(pids[0], SIGTERM);
  }

  std::unique_ptr<EmulatedFarm> farm_;
  std::vector<std::unique_ptr<testing::MachineReaper>> reapers_;
  std::unique_ptr<platform::Machine> workstation_;
  std::unique_ptr<testing::MachineReaper> workstation_reaper_;
  std::unique_ptr<platform::XDisplay> display_;
  std::unique_ptr<platform::XCapture> capture_;
  // A second workstation of alice's, for the tests that need one.
  std::unique_ptr<platform::Machine> workstation2_;
  std::unique_ptr<testing::MachineReaper> workstation2_reaper_;
  std::unique_ptr<platform::XDisplay> display2_;
  std::unique_ptr<platform::XCapture> capture2_;
  std::vector<std::unique_ptr<testing::ChildProcess>> tavik_;
};

TEST_F(LaunchRoadTest, ALaunchShowsTheProgramSeamlesslyASecondJoinsItsSessionAndTheEndLogsOff) {
  ASSERT_TRUE(ScreenShows({}, 5s)) << "the workstation's background before any launch";
  testing::ChildProcess& first = Launch(kPaint);
  ASSERT_TRUE(ScreenShows({kPaint}, 40s));
  EXPECT_EQ(Sessions(1), std::vector<uint32_t>{1});
  std::optional<platform::SessionInfo> session = platform::SessionTable(farm_->Machine(1)).Find(1);
  ASSERT_TRUE(session);
  EXPECT_NE(session->client_address, farm_->Address(1)) << "a direct connection";
  EXPECT_TRUE(Sessions(2).empty());

  // A second application on the same server: its tavik hands the program to the first one's
  // session and ends; no second logon happens.
  testing::ChildProcess& second = Launch(kChart);
  EXPECT_EQ(second.Wait(20s), 0);
  ASSERT_TRUE(ScreenShows({kPaint, kChart}, 20s));
  EXPECT_EQ(Sessions(1), std::vector<uint32_t>{1});
  EXPECT_EQ(Running(1, kChart).size(), 1u);
  EXPECT_TRUE(first.running());

  // One program closes: its window goes, the launch goes on.
  End(kChart);
  ASSERT_TRUE(ScreenShows({kPaint}, 20s));
  EXPECT_TRUE(first.running());

  // The last one closes: the session is logged off and tavik ends, leaving the bare desktop.
  End(kPaint);
  EXPECT_EQ(first.Wait(30s), 0);
  EXPECT_TRUE(WaitUntil([&] { return Sessions(1).empty(); }, 20s));
  EXPECT_TRUE(ScreenShows({}, 10s));
}

// alice launches again from another workstation while her first still holds the session: the
// new client takes the session over, and its screen shows the program, as seamless as before.
TEST_F(LaunchRoadTest, ALaunchFromAnotherWorkstationTakesTheSessionOverAndShowsItsProgram) {
  Launch(kPaint);
  ASSERT_TRUE(ScreenShows({kPaint}, 40s));
  const std::vector<pid_t> program = Running(1, kPaint);
  ASSERT_EQ(program.size(), 1u);

  ASSERT_NO_FATAL_FAILURE(SetUpWorkstation("WS2", farm_->Address(8), &workstation2_,
                                           &workstation2_reaper_, &display2_, &capture2_));
  ASSERT_TRUE(display2_) << "no second display";
  ASSERT_TRUE(ScreenShows({}, 5s, capture2_.get())) << "the second workstation's background";
  testing::ChildProcess& second = Launch(kPaint, workstation2_.get(), display2_.get());
  ASSERT_TRUE(ScreenShows({kPaint}, 60s, capture2_.get()))
      << "the second client does not show the program of the session it took over";
  EXPECT_TRUE(WaitUntil([&] { return Sessions(1) == std::vector<uint32_t>{1}; }, 20s))
      << "the logon's own session stays beside the one taken over";
  EXPECT_EQ(Running(1, kPaint), program) << "the same program goes on";
  std::optional<platform::SessionInfo> session = platform::SessionTable(farm_->Machine(1)).Find(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->state, platform::ConnectState::kActive);
  EXPECT_EQ(session->connection, 2u) << "the second client is the session's second";
  EXPECT_TRUE(second.running());

  // The program ends: the second client's launch ends with the session.
  End(kPaint);
  EXPECT_EQ(second.Wait(30s), 0);
  EXPECT_TRUE(WaitUntil([&] { return Sessions(1).empty(); }, 20s));
}

// A downloaded launch file names TS2, a server that answers farm commands but is not in the
// workstation's list; TS2 would send the launch to itself, and take the cached password. The
// workstation asks its own list's server instead.
TEST_F(LaunchRoadTest, AFileNamingAHostOutsideTheListIsNegotiatedWithTheListsServer) {
  SetServerList("TS1,");
  farm_->Write(2, {{"SL_PAINT.SIF", {"TS2," + kPaint.Line() + ",/tmp,Everyone,0"}}});
  testing::ChildProcess& tavik = Launch(kPaint, "TS2");
  ASSERT_TRUE(ScreenShows({kPaint}, 40s));
  EXPECT_EQ(Sessions(1), std::vector<uint32_t>{1});
  EXPECT_TRUE(Sessions(2).empty()) << "the file's host chose the server";
  End(kPaint);
  EXPECT_EQ(tavik.Wait(30s), 0);
}

// As installed: no LocalParams value says where the relay listens, and the best server's
// answer sends the client there.
TEST_F(LaunchRoadTest, AnApplicationPublishedForTlsComesThroughTheTunnelAndWendra) {
  testing::ChildProcess& tavik = Launch(kSecure);
  ASSERT_TRUE(ScreenShows({kSecure}, 40s));
  EXPECT_EQ(Sessions(1), std::vector<uint32_t>{1});
  // The server met the relay service beside it, not the workstation.
  std::optional<platform::SessionInfo> session = platform::SessionTable(farm_->Machine(1)).Find(1);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->client_address, farm_->Address(1));
  End(kSecure);
  EXPECT_EQ(tavik.Wait(30s), 0);
  EXPECT_TRUE(WaitUntil([&] { return Sessions(1).empty(); }, 20s));
  EXPECT_TRUE(ScreenShows({}, 10s));
}

// The workstation's administrator saved an HTTP proxy and its account in the configuration
// window; the TLS launch goes through that proxy, which lets only that account in.
TEST_F(LaunchRoadTest, ATlsLaunchGoesThroughTheSavedHttpProxyWithItsPassword) {
  testing::HttpConnectProxy proxy(farm_->Address(7), "bob", "proxy pw");
  ASSERT_TRUE(proxy.ok());
  proxy.hosts().Add("TS1", farm_->Address(1));
  {
    platform::SqliteRegistry registry(*workstation_);
    client::ClientSettings saved;
    saved.http_proxy = farm_->Address(7);
    saved.http_proxy_port = std::to_string(proxy.port());
    saved.http_username = "bob";
    saved.http_password = "proxy pw";
    client::ClientLog log;
    ASSERT_TRUE(client::SaveClientSettings(registry, *workstation_, saved, log).ok());
  }
  testing::ChildProcess& tavik = Launch(kSecure);
  WaitUntil([&] { return proxy.refused() > 0 || Mismatch({kSecure}).empty(); }, 40s);
  ASSERT_EQ(proxy.refused(), 0) << "the proxy was not given the saved password";
  ASSERT_TRUE(ScreenShows({kSecure}, 10s));
  const std::vector<std::string> tunnels = proxy.tunnels();
  ASSERT_FALSE(tunnels.empty());
  for (const std::string& t : tunnels) EXPECT_EQ(t, "TS1:" + std::to_string(kTlsPort));
  End(kSecure);
  EXPECT_EQ(tavik.Wait(30s), 0);
}

}  // namespace
}  // namespace kavu::farm_testing
