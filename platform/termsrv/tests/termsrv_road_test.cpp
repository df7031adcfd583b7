// kavu-termsrv as the service TermService on an emulated machine, spoken to by real RDP
// clients: xfreerdp on an Xvfb of the test's own, and the RDP test client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <freerdp/error.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/accounts/account_identity.h"
#include "platform/accounts/account_store.h"
#include "platform/desktop/x_capture.h"
#include "platform/desktop/x_desktop.h"
#include "platform/eventlog/event_log.h"
#include "platform/perfdata/proc_processes.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/service_output.h"
#include "platform/services/service_status.h"
#include "platform/sessions/seqpacket.h"
#include "platform/sessions/session_control_protocol.h"
#include "platform/sessions/session_output.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_program.h"
#include "platform/sessions/session_table.h"
#include "platform/sessions/wts_api.h"
#include "platform/termsrv/termsrv_config.h"
#include "platform/termsrv/tests/termsrv_machine.h"
#include "tests/support/as_other_user.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/process_memory.h"
#include "tests/support/rdp_flood.h"
#include "tests/support/rdp_test_client.h"
#include "tests/support/temp_machine.h"
#include "tests/support/terminal_server.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramPath;
using testing::RunProgram;
using testing::RunResult;
using testing::WaitUntil;

// Compares the blue, green and red bytes one at a time and ignores the top byte; e.g. 0xFF8000
// against 0xF08810 differs by 15, 8 and 16, which passes with a tolerance of 24 and fails with 10.
bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

// Pixels of `rgb` (within `tolerance` on each channel) on a display's root window.
size_t CountColour(const std::string& display, uint32_t rgb, int tolerance = 0,
                   const fs::path& authority = {}) {
  // An empty authority path opens the display without a cookie file, as with the test's own
  // display.
  std::string error;
  std::unique_ptr<XCapture> capture = XCapture::Open(display, &error, authority);
  std::vector<CaptureRect> changed;
  // A display that cannot be opened or grabbed counts 0, so the callers' WaitUntil simply tries
  // again.
  if (!capture || !capture->Grab(&changed, &error)) return 0;
  size_t n = 0;
  // Goes over width times height pixels of four bytes each, reading byte 2 as red, byte 1 as green
  // and byte 0 as blue; a 640x480 display is 307200 pixels.
  const uint8_t* p = capture->pixels();
  const size_t count =
      static_cast<size_t>(capture->width()) * static_cast<size_t>(capture->height());
  for (size_t i = 0; i < count; ++i, p += 4) {
    // The bytes are put together as 0xRRGGBB, the form kOrange and the other colours use.
    if (Near(uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0], rgb, tolerance)) ++n;
  }
  return n;
}

// XvfbFixture gives the test a display of its own, where xfreerdp shows; TermsrvMachine gives it
// the machine, with alice (password "secret") and bob (password "bobs").
class TermsrvRoadTest : public testing::XvfbFixture, protected TermsrvMachine {
 protected:
  // The options are set before SetUp runs.
  TermsrvRoadTest() {
    // The client's own display: no window manager, so xfreerdp's window is all there is.
    display_options_.window_manager = false;
    // 1024x768 leaves room for xfreerdp's 800x600 window.
    display_options_.width = 1024;
    display_options_.height = 768;
  }

  void SetUp() override {
    XvfbFixture::SetUp();
    // When the display could not start, or the test was skipped, no machine is made.
    if (IsSkipped() || HasFatalFailure()) return;
    MakeMachine({{"alice", "secret"}, {"bob", "bobs"}});
  }

  // The service is stopped before the reaper goes, and the test's display is taken down last.
  void TearDown() override {
    if (installed_) Sc({"stop", kTermServiceName, "--wait"});
    reaper_.reset();
    XvfbFixture::TearDown();
  }

  // A DWORD under the RDP-Tcp key in HKLM of the machine's registry; tests call it before
  // StartService.
  void SetDword(std::string_view name, uint32_t value) {
    SqliteRegistry reg(*machine_);
    ASSERT_EQ(WriteRegDword(reg, Hive::kLocalMachine, kRdpTcpKey, name, value), kErrorSuccess);
  }

  // Installs and starts TermService; returns once it accepts connections.
  void StartService() {
    // Every test installs afresh, since each one has a new machine and starts the service at most
    // once.
    RunResult install = RunProgram({ProgramPath("kavu-termsrv").string(), "/INSTALL"},
                                   {machine_->RootEnvironmentEntry()}, 20s);
    ASSERT_EQ(install.exit_code, 0) << install.output;
    // Set right after the install succeeds, so TearDown stops the service even if the start fails.
    installed_ = true;
    RunResult start = Sc({"start", kTermServiceName, "--wait"});
    ASSERT_EQ(start.exit_code, 0) << start.output;
    // Ready once the service log says it is listening.
    ASSERT_TRUE(WaitUntil([&] { return Log().find("listening on") != std::string::npos; }, 20s))
        << Log();
  }

  std::optional<SessionInfo> Session(uint32_t id) const { return SessionTable(*machine_).Find(id); }

  // A HOME in the test folder keeps xfreerdp's own files out of the real home; `extra` goes after
  // the standard arguments, e.g. {"/sec:rdp"}.
  std::unique_ptr<testing::ChildProcess> Xfreerdp(const std::string& user,
                                                  const std::string& password,
                                                  const std::vector<std::string>& extra = {}) {
    fs::create_directories(dir_.path() / "client-home");
    std::vector<std::string> argv = {"/usr/bin/xfreerdp",
                                     "/v:" + machine_->address() + ":3389",
                                     "/u:" + user,
                                     "/p:" + password,
                                     "/shell:" + ColorWindowLine(),
                                     "/cert:ignore",
                                     "/size:800x600",
                                     "-grab-keyboard"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<testing::ChildProcess>(
        argv, std::vector<std::string>{DisplayEnvironmentEntry(),
                                       "HOME=" + (dir_.path() / "client-home").string()});
  }

  // 640x480 without RemoteFX, with the colour window as the shell.
  testing::RdpClientOptions ClientOptions(const std::string& user, const std::string& password) {
    testing::RdpClientOptions o;
    o.host = machine_->address();
    o.port = 3389;
    o.user = user;
    o.password = password;
    o.shell = ColorWindowLine();
    o.width = 640;
    o.height = 480;
    o.remote_fx = false;  // lossless, so that pixels compare exactly
    return o;
  }

  // A program of session `id`, as its own programs start it: marked with the session.
  std::unique_ptr<testing::ChildProcess> InSession(uint32_t id, std::vector<std::string> args) {
    args.insert(args.begin(), ProgramPath("kavu-test-channel-peer").string());
    return std::make_unique<testing::ChildProcess>(
        args, std::vector<std::string>{machine_->RootEnvironmentEntry(),
                                       "KAVU_SESSION=" + std::to_string(id)});
  }

  // A client of `user` joined to kChannel, connected, its session active with its echo program.
  std::unique_ptr<testing::RdpTestClient> ChannelClient(const std::string& user,
                                                        const std::string& password, uint32_t id) {
    // The client joins "OTHER" as well, so tests can open a joined channel other than kChannel.
    testing::RdpClientOptions o = ClientOptions(user, password);
    o.channels = {kChannel, "OTHER"};
    // The session's program is the channel peer in echo mode, so everything sent on kChannel comes
    // back.
    o.shell = ProgramPath("kavu-test-channel-peer").string() + " echo " + kChannel;
    auto client = std::make_unique<testing::RdpTestClient>(o);
    std::string error;
    EXPECT_TRUE(client->Connect(20s, &error)) << error;
    EXPECT_TRUE(WaitUntil([&] { return SessionState(id, ConnectState::kActive); }, 20s)) << Log();
    EXPECT_TRUE(WaitUntil([&] { return client->ChannelOpen(kChannel); }, 10s));
    // The client's messages reach only a program that has opened its end: wait until the echo
    // answers, then, the echo keeping the order, drop all it sends back up to a last marker.
    EXPECT_TRUE(WaitUntil(
        [&] {
          // A "ping" every 200 ms until one comes back; pings sent before the echo opened its end
          // get no answer, while later ones may still be queued.
          client->Send(kChannel, "ping");
          return client->Receive(kChannel, 200ms).has_value();
        },
        20s));
    // The echo keeps the order, so reading up to "ready?" drops every "ping" still in the queue.
    client->Send(kChannel, "ready?");
    EXPECT_TRUE(WaitUntil([&] { return client->Receive(kChannel, 1s) == "ready?"; }, 20s));
    // EXPECT rather than ASSERT, since a fatal assertion cannot return the client; callers check
    // HasFailure.
    return client;
  }

  static constexpr char kChannel[] = "KAVUTST";

  // Set by StartService; TearDown stops the service only when it is set.
  bool installed_ = false;
};

bool HaveXfreerdp() { return access("/usr/bin/xfreerdp", X_OK) == 0; }

// xfreerdp logs alice on with the colour window: the session's record, the program's own display,
// the pixels on both sides, the disconnect and the stop are all checked.
TEST_F(TermsrvRoadTest, XfreerdpLogsOnAndSeesTheProgramOfItsSession) {
  if (!HaveXfreerdp()) GTEST_SKIP() << "xfreerdp is not installed";
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto client = Xfreerdp("alice", "secret");

  // Server side: session 1 is alice's, active, and its program runs on the session's display.
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kActive); }, 30s)) << Log();
  // Each field comes from what xfreerdp sent: the /shell line, the loopback address, and 800x600
  // from /size.
  std::optional<SessionInfo> s = Session(1);
  EXPECT_EQ(s->user, "alice");
  EXPECT_EQ(s->initial_program, ColorWindowLine());
  EXPECT_EQ(s->client_address, "127.0.0.1");
  EXPECT_EQ(s->desktop_width, 800u);
  EXPECT_EQ(s->desktop_height, 600u);
  // A program just started shows its executable a moment before its environment.
  pid_t program = -1;
  std::string session_display;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The wait goes on until DISPLAY can be read from the program's environment.
        program = SessionProgram(1);
        return program > 0 && perf::ProcessEnvironmentValue(program, "DISPLAY", &session_display);
      },
      20s))
      << Log();
  // The program runs on a display of its session, not on the client's.
  EXPECT_NE(session_display, display_name());
  // The session's displays accept only cookie holders, so the capture needs the session's
  // authority file.
  const fs::path authority = testing::SessionDisplayAuthority(*machine_, 1, session_display);
  // Exact colour on the server side: 200x150 gives 30000 orange pixels, no more and no fewer.
  ASSERT_TRUE(WaitUntil(
      [&] { return CountColour(session_display, kOrange, 0, authority) == size_t{kWinW} * kWinH; },
      20s))
      << "the program's window is not on the session's display";

  // Client side: xfreerdp's screen shows the window's pixels. It takes RemoteFX, which is
  // lossy at the window's edges: the count is of pixels near the colour.
  const size_t area = size_t{kWinW} * kWinH;
  // 24 per channel lets through RemoteFX's small colour errors.
  auto near_orange = [&] { return CountColour(display_name(), kOrange, 24); };
  // Between 97 and 103 percent of 30000: above 29100 and below 30900.
  ASSERT_TRUE(WaitUntil([&] { return near_orange() > area * 97 / 100; }, 20s))
      << "seen " << near_orange() << " orange pixels\n"
      << Log();
  EXPECT_LT(near_orange(), area * 103 / 100);
  // A screenshot of the client's display kept in the test folder; only its exit code is checked.
  RunResult shot = RunProgram({"/usr/bin/import", "-display", display_name(), "-window", "root",
                               (dir_.path() / "client.png").string()});
  EXPECT_EQ(shot.exit_code, 0);

  // The client goes: the session stays, disconnected, with its program.
  client->Stop();
  // The client leaving ends only the connection: the session turns disconnected.
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kDisconnected); }, 20s))
      << Log();
  // Signal 0 only checks that the program still exists.
  EXPECT_EQ(kill(program, 0), 0);
  EXPECT_NE(Log().find("session 1 disconnected from 127.0.0.1"), std::string::npos) << Log();

  // Stopping the service logs every session off: nothing of it is left.
  ASSERT_EQ(Sc({"stop", kTermServiceName, "--wait"}).exit_code, 0);
  // Nothing marked with session 1 may be left.
  EXPECT_TRUE(WaitUntil([&] { return SessionProcesses(*machine_, 1).empty(); }, 10s));
  EXPECT_FALSE(Session(1));
}

// /sec:rdp offers only standard RDP security; the server must refuse it, log why and open no
// session.
TEST_F(TermsrvRoadTest, RefusesStandardSecurityWithALogLine) {
  if (!HaveXfreerdp()) GTEST_SKIP() << "xfreerdp is not installed";
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto client = Xfreerdp("alice", "secret", {"/sec:rdp"});
  // A non-zero exit code shows xfreerdp did not get a session.
  EXPECT_NE(client->Wait(30s), 0);
  EXPECT_NE(Log().find("refused: the client asks for neither TLS nor NLA security"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(SessionTable(*machine_).List().empty());
}

// RDP scancodes of the letters the tests type.
uint16_t Scancode(char c) {
  // std::map::at throws std::out_of_range for any other character, so Type takes only these
  // letters: those of "secret" and "xxx".
  static const std::map<char, uint16_t> codes = {{'s', 0x1F}, {'e', 0x12}, {'c', 0x2E},
                                                 {'r', 0x13}, {'t', 0x14}, {'x', 0x2D}};
  return codes.at(c);
}

// Each letter is pressed and released, then Enter sends the field.
void Type(testing::RdpTestClient& client, const std::string& text) {
  for (char c : text) {
    client.SendKey(Scancode(c), true);
    client.SendKey(Scancode(c), false);
  }
  client.SendKey(0x1C, true);  // Enter
  client.SendKey(0x1C, false);
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What the server side sees of a session's logon: its Winlogon host and that desktop's windows.
class LogonDialogTest : public TermsrvRoadTest {
 protected:
  // A client of alice whose program runs `script` in a shell, then the window; once it shows.
  std::unique_ptr<testing::RdpTestClient> AliceRunning(const std::string& script) {
    // exec makes the shell become the colour window, so SessionProgram finds it once the script
    // has run.
    testing::RdpClientOptions o = ClientOptions("alice", "secret");
    o.shell = "/bin/sh -c \"" + script + "; exec " + ColorWindowLine() + "\"";
    auto client = std::make_unique<testing::RdpTestClient>(o);
    std::string error;
    EXPECT_TRUE(client->Connect(20s, &error)) << error;
    // The client is returned only once the window shows, so the script has already run.
    EXPECT_TRUE(client->WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s)) << Log();
    return client;
  }

  // The session's kavu-winlogon process, or -1 when none is seen.
  pid_t Host(uint32_t id) const {
    for (pid_t pid : SessionProcesses(*machine_, id)) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
          ProgramPath("kavu-winlogon"))
        return pid;
    }
    return -1;
  }

  // Empty when there is no host or its environment cannot be read.
  std::string WinlogonDisplay(uint32_t id) const {
    std::string display;
    pid_t host = Host(id);
    if (host > 0) perf::ProcessEnvironmentValue(host, "DISPLAY", &display);
    return display;
  }

  // The logon dialog on the session's Winlogon desktop, once it shows.
  std::optional<WindowFacts> Dialog(uint32_t id) const {
    std::string error;
    const std::string display = WinlogonDisplay(id);
    std::unique_ptr<XDesktop> desktop =
        XDesktop::Open(display, &error, testing::SessionDisplayAuthority(*machine_, id, display));
    // No display yet, or no access to it, reads as no dialog, so WaitForDialog tries again.
    if (!desktop) return std::nullopt;
    for (const WindowFacts& w : desktop->TopLevelWindows()) {
      if (w.title == "Log On" && w.visible) return w;
    }
    return std::nullopt;
  }

  // Five guesses of alice's password from the clients' address, one after another, each
  // refused and logged as `refused`.
  void FailFiveTimes(const std::string& refused) {
    // Each guess connects with a wrong password and waits until the log holds exactly `tries`
    // refusals, so the five are counted one at a time; the guess then disconnects before the next
    // one starts.
    std::string error;
    for (size_t tries = 1; tries <= 5; ++tries) {
      testing::RdpTestClient guess(ClientOptions("alice", "guess-7"));
      ASSERT_TRUE(guess.Connect(20s, &error)) << error;
      ASSERT_TRUE(WaitUntil([&] { return Count(Log(), refused) == tries; }, 20s))
          << "try " << tries << "\n"
          << Log();
      guess.Disconnect();
    }
    // The guesses' sessions must all have ended before the caller goes on.
    ASSERT_TRUE(WaitUntil([&] { return SessionTable(*machine_).List().empty(); }, 20s)) << Log();
  }

  // WaitUntil's result is not needed: dialog stays nullopt when the 20 s run out.
  std::optional<WindowFacts> WaitForDialog(uint32_t id) const {
    std::optional<WindowFacts> dialog;
    WaitUntil([&] { return (dialog = Dialog(id)).has_value(); }, 20s);
    return dialog;
  }
};

// A wrong password from the client brings up the dialog in session 1, still connected; typing the
// right one logs on, and neither password may reach the log, the host's command line or
// environment, or the files under the machine's root.
TEST_F(LogonDialogTest, WrongCredentialsBringUpTheLogonDialogAndTheRightPasswordLogsOn) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  testing::RdpTestClient client(ClientOptions("alice", "wrong"));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  // Session 1 stays kConnected, not kActive, while the dialog is up.
  std::optional<WindowFacts> dialog = WaitForDialog(1);
  ASSERT_TRUE(dialog) << Log();
  EXPECT_TRUE(SessionState(1, ConnectState::kConnected));
  EXPECT_NE(Log().find("msgina: session 1: logon of alice refused: unknown user name or bad "
                       "password"),
            std::string::npos)
      << Log();

  // The client's frame shows that desktop: its pixels inside the dialog are the server's.
  const std::string display = WinlogonDisplay(1);
  // The Winlogon display accepts only the host's cookie, so the capture uses the session's
  // authority file.
  const fs::path authority = testing::SessionDisplayAuthority(*machine_, 1, display);
  // Compares the server's pixels with the client's frame at the same places; planar coding is
  // lossless, so each sample must be equal.
  auto same_pixels = [&] {
    std::string e;
    std::unique_ptr<XCapture> capture = XCapture::Open(display, &e, authority);
    std::vector<CaptureRect> changed;
    if (!capture || !capture->Grab(&changed, &e)) return false;
    int checked = 0;
    // A grid with a 2-pixel margin, every 11 pixels across and 7 down; a 300x200 dialog gives 27
    // columns by 28 rows, 756 samples.
    for (int32_t y = dialog->rect.top + 2; y < dialog->rect.bottom - 2; y += 7) {
      for (int32_t x = dialog->rect.left + 2; x < dialog->rect.right - 2; x += 11) {
        // Rows are addressed through the capture's stride and columns at four bytes a pixel.
        const uint8_t* p = capture->pixels() + static_cast<size_t>(y) * capture->stride() + x * 4;
        uint32_t server = uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
        std::optional<uint32_t> seen = client.Pixel(x, y);
        if (!seen || *seen != server) return false;
        ++checked;
      }
    }
    // More than 100 samples, so a dialog too small to sample does not pass.
    return checked > 100;
  };
  EXPECT_TRUE(WaitUntil(same_pixels, 20s)) << "the client does not show the logon dialog";

  // The password field has the focus (the user name came from the client).
  Type(client, "secret");
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kActive); }, 20s)) << Log();
  EXPECT_TRUE(client.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return SessionProgram(1) > 0; }, 10s));
  // Neither password may appear anywhere in the log.
  EXPECT_EQ(Log().find("secret"), std::string::npos) << "a password reached the log";
  EXPECT_EQ(Log().find("wrong"), std::string::npos) << "a password reached the log";
  // Nor the host's command line or environment, nor anything the machine keeps on disk.
  const pid_t host = Host(1);
  ASSERT_GT(host, 0);
  // Non-empty first, so an unreadable file cannot pass the search.
  for (const char* file : {"cmdline", "environ"}) {
    std::ifstream in("/proc/" + std::to_string(host) + "/" + file);
    std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.find("secret"), std::string::npos) << file;
    EXPECT_EQ(text.find("wrong"), std::string::npos) << file;
  }
  // Symlinks and the service log, which the checks above cover, are left out of this walk.
  for (const auto& e : fs::recursive_directory_iterator(machine_->root())) {
    if (e.is_symlink() || !e.is_regular_file() || e.path().filename() == "termservice.out")
      continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(bytes.find("wrong"), std::string::npos) << e.path();
  }
}

// xfreerdp with a wrong password must show the server's logon dialog; the sampled pixels of both
// displays are compared within RemoteFX's loss.
TEST_F(LogonDialogTest, XfreerdpWithAWrongPasswordShowsTheLogonDialog) {
  if (!HaveXfreerdp()) GTEST_SKIP() << "xfreerdp is not installed";
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto client = Xfreerdp("alice", "wrong");
  std::optional<WindowFacts> dialog = WaitForDialog(1);
  ASSERT_TRUE(dialog) << Log();
  // xfreerdp's window stands at the corner of its own display, which has no window manager:
  // the dialog's pixels are at the same places there, within RemoteFX's loss.
  const std::string server = WinlogonDisplay(1);
  const fs::path authority = testing::SessionDisplayAuthority(*machine_, 1, server);
  auto shown = [&] {
    std::string e;
    // The server's side needs the host's authority; the test's own display does not.
    std::unique_ptr<XCapture> a = XCapture::Open(server, &e, authority);
    std::unique_ptr<XCapture> b = XCapture::Open(display_name(), &e);
    std::vector<CaptureRect> changed;
    if (!a || !b || !a->Grab(&changed, &e) || !b->Grab(&changed, &e)) return false;
    size_t same = 0, all = 0;
    // Every third pixel both ways; a 300x200 dialog gives 100 by 67, 6700 samples.
    for (int32_t y = dialog->rect.top; y < dialog->rect.bottom; y += 3) {
      for (int32_t x = dialog->rect.left; x < dialog->rect.right; x += 3) {
        auto at = [&](const XCapture& c) {
          const uint8_t* p = c.pixels() + static_cast<size_t>(y) * c.stride() + x * 4;
          return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
        };
        ++all;
        if (Near(at(*a), at(*b), 24)) ++same;
      }
    }
    // More than 1000 samples and over 95 percent of them within 24 per channel; of 6700 samples
    // more than 6365 must match.
    return all > 1000 && same * 100 > all * 95;
  };
  EXPECT_TRUE(WaitUntil(shown, 20s)) << "xfreerdp does not show the logon dialog";
  // The wrong password leaves the session connected, not active.
  EXPECT_TRUE(SessionState(1, ConnectState::kConnected));
  // A screenshot in the test folder; only its exit code is checked.
  RunResult shot = RunProgram({"/usr/bin/import", "-display", display_name(), "-window", "root",
                               (dir_.path() / "logon-dialog.png").string()});
  EXPECT_EQ(shot.exit_code, 0);
}

// Who reaches the desktops of a logged-on session: only holders of each one's cookie.
TEST_F(LogonDialogTest, BothDesktopsOfASessionTakeOnlyTheCookiesOfTheirHolders) {
  if (access("/usr/bin/xdpyinfo", X_OK) != 0) GTEST_SKIP() << "xdpyinfo is not installed";
  // RunProgramAsIdentity switches users, which needs root.
  if (geteuid() != 0) GTEST_SKIP() << "taking on other users needs root";
  ASSERT_NO_FATAL_FAILURE(StartService());
  testing::RdpTestClient client(ClientOptions("alice", "secret"));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kActive); }, 30s)) << Log();
  // The user's program drew on its desktop: it presented the cookie it was given.
  ASSERT_TRUE(client.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s)) << Log();
  pid_t program = -1;
  ASSERT_TRUE(WaitUntil([&] { return (program = SessionProgram(1)) > 0; }, 10s));
  // The Winlogon and the Default desktop of session 1, both read from the session's record.
  const std::string winlogon = Session(1)->winlogon_display;
  const std::string user_desktop = Session(1)->default_display;
  ASSERT_FALSE(winlogon.empty());
  ASSERT_FALSE(user_desktop.empty());
  std::optional<AccountIdentity> alice = IdentityOf(*machine_, "alice", &error);
  ASSERT_TRUE(alice) << error;
  std::optional<AccountIdentity> bob = IdentityOf(*machine_, "bob", &error);
  ASSERT_TRUE(bob) << error;
  // uid 0 and gid 0, for the checks that run xdpyinfo as root.
  const AccountIdentity root{"root", 0, 0, {0}, "/", "/"};
  std::string alice_file, host_file;
  // The cookie files named in the environments of the user's program and of the Winlogon host.
  perf::ProcessEnvironmentValue(program, "XAUTHORITY", &alice_file);
  perf::ProcessEnvironmentValue(Host(1), "XAUTHORITY", &host_file);

  // xdpyinfo as `who` with only XAUTHORITY (when given) and a HOME without one of its own.
  const fs::path nowhere = dir_.path() / "nowhere";
  fs::create_directories(nowhere);
  // Open to every user, since xdpyinfo runs as several of them.
  fs::permissions(nowhere, fs::perms::all);
  // xdpyinfo's exit code 0 counts as a connection.
  auto connects = [&](const AccountIdentity& who, const std::string& display,
                      const std::string& xauthority) {
    std::vector<std::string> env = {"HOME=" + nowhere.string()};
    if (!xauthority.empty()) env.push_back("XAUTHORITY=" + xauthority);
    testing::OtherUserResult r = testing::RunProgramAsIdentity(
        machine_->root(), who, {"/usr/bin/xdpyinfo", "-display", display}, env);
    return r.exit_code == 0;
  };
  // For both displays: root with no cookie, bob with none, and bob with either of the two files
  // must all be refused.
  for (const std::string& display : {winlogon, user_desktop}) {
    SCOPED_TRACE(display == winlogon ? "Winlogon desktop" : "Default desktop");
    EXPECT_FALSE(connects(root, display, "")) << "root without a cookie";
    EXPECT_FALSE(connects(*bob, display, "")) << "another user";
    EXPECT_FALSE(connects(*bob, display, alice_file)) << "another user with alice's file";
    EXPECT_FALSE(connects(*bob, display, host_file)) << "another user with the host's file";
  }
  // alice's own file does not open the Winlogon desktop, and the host's file gets her nowhere
  // either.
  EXPECT_FALSE(connects(*alice, winlogon, alice_file)) << "alice's cookie is not the logon's";
  EXPECT_FALSE(connects(*alice, winlogon, host_file)) << "the host's file is root's";

  // Holders: the user's programs their own 0600 file for the Default desktop, the Winlogon
  // host a file of root's for the Winlogon desktop.
  ASSERT_FALSE(alice_file.empty()) << "the user's program has no XAUTHORITY";
  ASSERT_FALSE(host_file.empty()) << "the Winlogon host has no XAUTHORITY";
  EXPECT_TRUE(connects(*alice, user_desktop, alice_file));
  EXPECT_TRUE(connects(root, winlogon, host_file));
  // alice's file is hers with mode 0600 in a folder of hers with mode 0700, and the host's file is
  // root's with mode 0600.
  struct stat st {};
  ASSERT_EQ(stat(alice_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, alice->uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(fs::path(alice_file).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, alice->uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(host_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The log-off takes the user's copy with the desktop.
  ASSERT_EQ(Sc({"stop", kTermServiceName, "--wait"}).exit_code, 0);
  EXPECT_FALSE(Session(1));
  EXPECT_FALSE(fs::exists(fs::path(alice_file).parent_path()));
}

// After the client's own wrong password, three more wrong ones typed into the dialog must end the
// connection, the session and its processes.
TEST_F(LogonDialogTest, ThreeWrongTriesEndTheConnection) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  testing::RdpTestClient client(ClientOptions("alice", "wrong"));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  // The log line of each refused logon; Count counts them.
  const std::string refused = "logon of alice refused";
  for (size_t tries = 1; tries <= 3; ++tries) {
    ASSERT_TRUE(WaitForDialog(1)) << "try " << tries << "\n" << Log();
    Type(client, "xxx");
    // tries + 1, because the password the client sent was refused before the first dialog: after
    // the first "xxx" the log holds 2 refusals.
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), refused) == tries + 1; }, 20s))
        << "try " << tries << "\n"
        << Log();
  }
  EXPECT_TRUE(client.WaitForEnd(20s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return SessionTable(*machine_).List().empty(); }, 10s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return SessionProcesses(*machine_, 1).empty(); }, 10s));
}

// Three wrong guesses and the right password of carol are made at run time; after the logon none
// of them may be in the server's memory, and neither the server nor the host may be dumpable.
TEST_F(LogonDialogTest, NoPasswordStaysInTheServersMemoryAndNeitherItNorTheHostCanBeDumped) {
  if (geteuid() != 0) GTEST_SKIP() << "reading the server's memory takes root";
  // Passwords that nothing else holds, put together at run time so that no program's text does.
  auto password = [](const char* stem, int n) {
    // E.g. password("Lm4", 1) is "Lm4-7919-Qv"; the parts are joined only at run time.
    return std::string(stem) + "-" + std::to_string(n * 7919) + "-Qv";
  };
  const std::string right = password("Lm4", 1);
  const std::vector<std::string> guesses = {password("Wg1", 2), password("Wg2", 3),
                                            password("Wg3", 4)};
  // carol is added here with that password, so no other account or program holds it.
  ASSERT_TRUE(AccountStore(*machine_, 1000).AddUser("carol", right));
  ASSERT_NO_FATAL_FAILURE(StartService());
  // Each guess's client goes out of scope at the end of its round, and its session with it.
  for (size_t i = 0; i < guesses.size(); ++i) {
    // Each wrong one is checked, then its client goes and its session with it.
    testing::RdpTestClient client(ClientOptions("carol", guesses[i]));
    std::string error;
    ASSERT_TRUE(client.Connect(20s, &error)) << error;
    // i + 1 refusals, so each guess is counted before the next one starts.
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "logon of carol refused") == i + 1; }, 20s))
        << Log();
  }
  testing::RdpTestClient client(ClientOptions("carol", right));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  // The session id is looked up instead of assumed, since the guesses took session ids of their
  // own.
  std::optional<uint32_t> id;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const SessionInfo& s : SessionTable(*machine_).List()) {
          if (s.user == "carol" && s.state == ConnectState::kActive) id = s.id;
        }
        return id.has_value();
      },
      20s))
      << Log();
  ASSERT_TRUE(client.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s)) << Log();

  // The service's pid from its status file.
  const pid_t server = ServiceStatusFile(*machine_, kTermServiceName).Read().pid;
  const pid_t host = Host(*id);
  ASSERT_GT(server, 0);
  ASSERT_GT(host, 0);
  std::vector<std::string> all = guesses;
  all.push_back(right);
  // TextsInMemory returns those of the strings found in the process's memory, or nullopt when it
  // cannot be read; each one found is reported as a failure.
  std::optional<std::vector<std::string>> held = testing::TextsInMemory(server, all);
  ASSERT_TRUE(held) << "the server's memory cannot be read";
  for (const std::string& p : *held) {
    ADD_FAILURE() << "the server holds " << (p == right ? "the right password" : "a wrong guess")
                  << " " << p;
  }
  // Comparing with optional<bool>(false) also fails when dumpability could not be determined.
  EXPECT_EQ(testing::ProcessIsDumpable(server), std::optional<bool>(false));
  EXPECT_EQ(testing::ProcessIsDumpable(host), std::optional<bool>(false));
}

// A connection that sends a few bytes of no protocol and closes.
bool SendGarbage(const std::string& address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3389);
  // The address must be a dotted IPv4 address.
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test.
  bool sent = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              send(fd, "\x16\x03junk", 6, MSG_NOSIGNAL) == 6;
  close(fd);
  return sent;
}

// With a 400-byte limit written before the start, the service's output must be moved to
// termservice.out.1 once it grows past it, and the new file must be moved aside again in its turn.
TEST_F(TermsrvRoadTest, TheServicesOutputIsMovedAsidePastItsSize) {
  constexpr uint32_t kMax = 400;
  {
    // The registry object is scoped to this block, so it is gone before the service starts.
    SqliteRegistry reg(*machine_);
    ASSERT_EQ(WriteRegDword(reg, Hive::kLocalMachine, kLocalParamsKey, kOutputMaxBytesValue, kMax),
              kErrorSuccess);
  }
  ASSERT_NO_FATAL_FAILURE(StartService());
  const fs::path out = machine_->root() / "services" / "termservice.out";
  fs::path moved = out;
  moved += ".1";
  // Garbage connections give a line a second, the count of the second before.
  auto size = [](const fs::path& p) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(p, ec);
    return ec ? uintmax_t{0} : n;
  };
  // Every try sends a garbage connection to make the service write; the wait ends once both files
  // hold something.
  EXPECT_TRUE(WaitUntil(
      [&] {
        SendGarbage(machine_->address());
        return size(moved) > 0 && size(out) > 0;
      },
      40s))
      << "the output has " << size(out) << " bytes and none was moved";
  // Neither file may pass the limit.
  EXPECT_LE(size(moved), kMax);
  EXPECT_LE(size(out), kMax);
  // The service goes on writing to the new file, and moves it aside in its turn.
  const uintmax_t first = size(moved);
  // The moved file's text now; a second move aside replaces it, so a change in the text shows that
  // the move happened again.
  std::ifstream in(moved);
  const std::string before(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(WaitUntil(
      [&] {
        SendGarbage(machine_->address());
        std::ifstream again(moved);
        return std::string(std::istreambuf_iterator<char>(again), {}) != before;
      },
      40s));
  EXPECT_LE(size(moved), kMax);
  EXPECT_GT(first, 0u);
}

TEST_F(TermsrvRoadTest, TestClientDecodesTheDesktopInBothCodecs) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  struct Case {
    const char* label;
    bool remote_fx;
    int tolerance;  // RemoteFX is lossy
  };
  // RemoteFX is allowed 24 per channel, planar must be exact.
  for (const Case& c : {Case{"RemoteFX", true, 24}, Case{"planar", false, 0}}) {
    testing::RdpClientOptions o = ClientOptions("alice", "secret");
    o.remote_fx = c.remote_fx;
    testing::RdpTestClient client(o);
    std::string error;
    ASSERT_TRUE(client.Connect(20s, &error)) << c.label << ": " << error << "\n" << Log();
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::optional<uint32_t> p = client.Pixel(kWinX + kWinW / 2, kWinY + kWinH / 2);
          return p && Near(*p, kOrange, c.tolerance);
        },
        20s))
        << c.label << "\n"
        << Log();
    // The desktop size comes from the 640x480 in ClientOptions.
    EXPECT_EQ(client.desktop_width(), 640u);
    EXPECT_EQ(client.desktop_height(), 480u);
    // Outside the window: the root's black.
    std::optional<uint32_t> outside = client.Pixel(kWinX - 10, kWinY + kWinH / 2);
    // Ten pixels left of the window the root's black shows.
    ASSERT_TRUE(outside);
    EXPECT_TRUE(Near(*outside, 0, c.tolerance)) << std::hex << *outside;
    // The log line of the connection names the codec, as in ", RemoteFX)" or ", planar)".
    EXPECT_NE(Log().find(std::string(", ") + c.label + ")"), std::string::npos) << c.label << "\n"
                                                                                << Log();
    client.Disconnect();
    // The second round reattaches to the same session, so log it off by ending its program.
    ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kDisconnected); }, 20s));
    // SIGTERM ends the program, and with it the session, so the next round starts with a new
    // session 1.
    kill(SessionProgram(1), SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return !Session(1); }, 20s)) << Log();
  }
}

// Each input changes the colour window's colour at its centre: key a to green, a click to blue,
// the wheel to red, right Control to green again.
TEST_F(TermsrvRoadTest, KeysAndMouseReachTheSessionsProgram) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  testing::RdpTestClient client(ClientOptions("alice", "secret"));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  const uint32_t cx = kWinX + kWinW / 2, cy = kWinY + kWinH / 2;
  ASSERT_TRUE(client.WaitForPixel(cx, cy, kOrange, 20s)) << Log();
  struct Case {
    const char* label;
    std::function<void()> input;
    uint32_t colour;
  };
  // Each colour differs from the one before it, so every WaitForPixel sees its own input take
  // effect.
  const Case cases[] = {
      // The pointer goes over the window first: keys go to the window under it.
      {"key a",
       [&] {
         // The pointer goes to the centre first, so the key reaches the window under it.
         client.MoveMouse(cx, cy);
         client.SendKey(0x1E, true);
         client.SendKey(0x1E, false);
       },
       0x00FF00},
      {"left button", [&] { client.Click(cx, cy); }, 0x0000FF},
      {"wheel down", [&] { client.WheelDown(cx, cy); }, 0xFF0000},
      {"extended key: right control",
       [&] {
         // The third argument marks the key as extended.
         client.SendKey(0x1D, true, true);
         client.SendKey(0x1D, false, true);
       },
       0x00FF00},
  };
  for (const Case& c : cases) {
    c.input();
    EXPECT_TRUE(client.WaitForPixel(cx, cy, c.colour, 10s)) << c.label;
  }
}

TEST_F(TermsrvRoadTest, ReconnectingReattachesAndLogOffEndsEverythingAndTellsTheClient) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string error;
  pid_t program = -1;
  {
    testing::RdpTestClient first(ClientOptions("alice", "secret"));
    ASSERT_TRUE(first.Connect(20s, &error)) << error;
    ASSERT_TRUE(first.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s)) << Log();
    ASSERT_TRUE(WaitUntil([&] { return (program = SessionProgram(1)) > 0; }, 10s));
  }
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kDisconnected); }, 20s))
      << Log();

  // Another user meanwhile gets a session of their own.
  testing::RdpTestClient bob(ClientOptions("bob", "bobs"));
  // bob gets session 2 while alice's session waits disconnected.
  ASSERT_TRUE(bob.Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return SessionState(2, ConnectState::kActive); }, 20s)) << Log();

  testing::RdpTestClient again(ClientOptions("alice", "secret"));
  // alice's new logon gets session 3 first and then moves to session 1, which is why the table
  // must shrink back to two.
  ASSERT_TRUE(again.Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kActive); }, 20s)) << Log();
  ASSERT_TRUE(again.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s));
  // Reattached: the program from the first connection still runs.
  EXPECT_EQ(SessionProgram(1), program) << "the same program goes on";
  EXPECT_TRUE(WaitUntil([&] { return SessionTable(*machine_).List().size() == 2u; }, 10s))
      << "the logon's own session 3 did not end";
  EXPECT_NE(Log().find("alice from 127.0.0.1 reconnects to session 1"), std::string::npos) << Log();

  // The session's program ends: the session is logged off and the client told so.
  std::vector<pid_t> processes = SessionProcesses(*machine_, 1);
  // The processes are recorded before the program ends, so the check below covers every one of
  // them.
  ASSERT_FALSE(processes.empty());
  // The program ending logs the session off and the client is told so.
  kill(program, SIGTERM);
  ASSERT_TRUE(again.WaitForEnd(20s)) << Log();
  EXPECT_EQ(again.error_info(), static_cast<uint32_t>(ERRINFO_LOGOFF_BY_USER));
  EXPECT_TRUE(WaitUntil([&] { return !Session(1); }, 10s));
  // Gone, or a zombie that only waits for the machine's init to reap it.
  for (pid_t pid : processes) {
    // An empty line means the process is gone; ") Z " means it is a zombie waiting only for init.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    EXPECT_TRUE(line.empty() || line.find(") Z ") != std::string::npos)
        << "process " << pid << " lives on: " << line;
  }
  EXPECT_TRUE(SessionProcesses(*machine_, 1).empty());
  // The log-off of session 1 leaves session 2 alone.
  EXPECT_TRUE(SessionState(2, ConnectState::kActive)) << "bob's session is not touched";
}

// A connected TCP socket to the machine's RDP port, with a receive time-out.
int ConnectRdpPort(const std::string& address, std::chrono::seconds receive_limit) {
  // Returns -1 when the connect fails.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3389);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // With SO_RCVTIMEO, recv on a connection the server holds returns -1 after the limit instead of
  // blocking.
  timeval tv{static_cast<time_t>(receive_limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A foreground server with a one-second logon limit must close a connection that sends nothing
// after roughly that time.
TEST_F(TermsrvRoadTest, AConnectionThatDoesNotLogOnInTimeIsClosed) {
  testing::ChildProcess server(
      {ProgramPath("kavu-termsrv").string(), "--run", "--logon-timeout-ms", "1000"},
      {machine_->RootEnvironmentEntry()});
  int fd = -1;
  // Retried until the server accepts.
  ASSERT_TRUE(WaitUntil([&] { return (fd = ConnectRdpPort(machine_->address(), 10s)) >= 0; }, 20s));
  auto start = std::chrono::steady_clock::now();
  char b;
  // recv returns 0 only for an orderly close; a connection still held returns -1 after the 10 s
  // receive limit.
  EXPECT_EQ(recv(fd, &b, 1, 0), 0) << "the server did not close the connection";
  auto took = std::chrono::steady_clock::now() - start;
  // From 900 ms to 5 s.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  close(fd);
}

// With MaxConnections at 1, a second bare connection pushes out the first one, while a client at
// its logon dialog is not pushed out and a newcomer is refused instead; the slot comes free once
// that client goes.
TEST_F(TermsrvRoadTest, MaxConnectionsCountsConnectionsThatHaveNotLoggedOn) {
  SetDword("MaxConnections", 1);
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto connect = [&] {
    // Two seconds: the longest a held connection makes closed_by_server wait.
    int fd = ConnectRdpPort(machine_->address(), 2s);
    EXPECT_GE(fd, 0);
    return fd;
  };
  // Closed by the server: the read sees the end at once. Held: the read times out.
  auto closed_by_server = [](int fd) {
    // 0 from recv is the server's close; a held connection times out with -1, which reads as
    // false.
    char b;
    return recv(fd, &b, 1, 0) == 0;
  };
  // The slot is full: the connection that has waited longest without progress makes room.
  int first = connect();
  int second = connect();
  EXPECT_TRUE(closed_by_server(first));
  EXPECT_FALSE(closed_by_server(second));
  EXPECT_NE(Log().find("closed to make room: 1 connections are logging on already"),
            std::string::npos)
      << Log();
  close(second);
  close(first);

  // A client at its logon dialog is not pushed out: the newcomer is refused.
  testing::RdpTestClient at_dialog(ClientOptions("alice", "wrong"));
  // A wrong password keeps this client at its dialog, holding the one slot.
  std::string error;
  ASSERT_TRUE(at_dialog.Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kConnected); }, 20s)) << Log();
  int third = connect();
  EXPECT_TRUE(closed_by_server(third));
  close(third);
  EXPECT_NE(Log().find("refused: 1 connections are logging on already"), std::string::npos)
      << Log();
  at_dialog.Disconnect();

  // The slot comes free once that client has gone.
  int fourth = -1;
  // Each try closes the connection from the try before, so the retries never fill the slot
  // themselves.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A held connection makes closed_by_server wait out its 2 s before the loop can end.
        if (fourth >= 0) close(fourth);
        fourth = connect();
        return !closed_by_server(fourth);
      },
      20s));
  close(fourth);
}

// kavu-termsrv in the foreground with `options`, its log in a file of the test's.
class ForegroundServer {
 public:
  // exec lets the server take over the shell's pid; 2>> appends its stderr to `log`.
  ForegroundServer(const Machine& machine, const fs::path& log,
                   const std::vector<std::string>& options)
      : log_(log) {
    std::string line = "exec " + ProgramPath("kavu-termsrv").string() + " --run";
    for (const std::string& o : options) line += " " + o;
    process_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", line + " 2>>" + log.string()},
        std::vector<std::string>{machine.RootEnvironmentEntry()});
    // False when the port never accepted in the time WaitUntilListening allows.
    listening_ = testing::WaitUntilListening(machine.address(), 3389);
  }
  bool listening() const { return listening_; }
  // Read anew on every call, so a WaitUntil sees the lines as they are written.
  std::string Log() const { return testing::ReadFileText(log_); }
  testing::ChildProcess& process() { return *process_; }

 private:
  fs::path log_;
  std::unique_ptr<testing::ChildProcess> process_;
  bool listening_ = false;
};

// Each phase before the logon has its own limit: 1 s for the connection request, 2 s for the TLS
// handshake, 3 s for Client Info and 9 s for the whole logon.
TEST_F(TermsrvRoadTest, EachPhaseBeforeTheLogonIsClosedAtItsOwnDeadline) {
  ForegroundServer server(*machine_, dir_.path() / "phases.log",
                          {"--request-timeout-ms", "1000", "--handshake-timeout-ms", "2000",
                           "--client-info-timeout-ms", "3000", "--logon-timeout-ms", "9000"});
  ASSERT_TRUE(server.listening()) << server.Log();
  struct Case {
    testing::StallKind kind;
    std::chrono::milliseconds deadline;
    const char* line;
  };
  // Each stall is closed at its own limit, with the log line naming the phase and its time.
  const Case cases[] = {
      {testing::StallKind::kInRequest, 1000ms, "closed: no connection request within 1 s"},
      {testing::StallKind::kMidHello, 2000ms, "closed: no TLS handshake within 2 s"},
      {testing::StallKind::kAfterHandshake, 3000ms, "closed: no Client Info within 3 s"},
  };
  for (const Case& c : cases) {
    testing::FloodOptions o;
    o.server = machine_->address();
    o.kind = c.kind;
    // One connection per stall, so closed_by_server() counts only it.
    o.connections = 1;
    testing::RdpFlood stalled(o);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stalled.Start(&error)) << StallName(c.kind) << ": " << error;
    EXPECT_TRUE(WaitUntil([&] { return stalled.closed_by_server() == 1; }, 30s))
        << "a connection stalled " << StallName(c.kind) << " is held\n"
        << server.Log();
    // Closed no sooner than 100 ms before its limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.deadline - 100ms) << StallName(c.kind);
    // The watchdog shuts the socket down and then says why: the line may follow the close.
    EXPECT_TRUE(WaitUntil([&] { return server.Log().find(c.line) != std::string::npos; }, 10s))
        << server.Log();
  }
  // At its logon dialog a client has the whole logon time, from its accept, and is told why it
  // goes.
  testing::RdpTestClient at_dialog(ClientOptions("alice", "wrong"));
  // Timed from before Connect, which comes just before the accept, so the 9 s limit leaves 8.9 s
  // as the lower bound.
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  ASSERT_TRUE(at_dialog.Connect(20s, &error)) << error;
  ASSERT_TRUE(at_dialog.WaitForEnd(40s)) << server.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8900ms);
  // A client past its logon time hears why in the error info.
  EXPECT_EQ(at_dialog.error_info(), static_cast<uint32_t>(ERRINFO_LOGON_TIMEOUT)) << server.Log();
}

// With the deadlines ten minutes off, only the per-address share closes anything: one address
// keeps 8 slots out of 20 tries, and a second address's 8 are all taken in by closing some of the
// first one's.
TEST_F(TermsrvRoadTest, OneAddressHoldsOnlyItsShareOfTheSlots) {
  // Deadlines far off: only the share closes connections here.
  ForegroundServer server(*machine_, dir_.path() / "share.log",
                          {"--handshake-timeout-ms", "600000", "--logon-timeout-ms", "600000"});
  ASSERT_TRUE(server.listening()) << server.Log();
  // Two source addresses for the floods.
  const std::vector<std::string> sources = testing::FloodSources(2);
  testing::FloodOptions greedy;
  greedy.server = machine_->address();
  greedy.connections = 20;
  greedy.sources = {sources[0]};
  testing::RdpFlood a(greedy);
  std::string error;
  ASSERT_TRUE(a.Start(&error)) << error;
  // The share of one address: 8 of its 20 connections are held.
  EXPECT_TRUE(WaitUntil([&] { return a.held() == 8; }, 20s))
      << a.held() << " held from one address\n"
      << server.Log();
  // The same options apart from the count and the source.
  testing::FloodOptions other = greedy;
  other.connections = 8;
  other.sources = {sources[1]};
  testing::RdpFlood b(other);
  ASSERT_TRUE(b.Start(&error)) << error;
  // A second gives the server time to close any of b's connections it would close.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(b.closed_by_server(), 0u) << server.Log();
  // a still holds exactly its 8 after room was made.
  EXPECT_EQ(a.held(), 8u);
  EXPECT_NE(server.Log().find("closed to make room: 8 connections from " + sources[0] +
                              " are logging on already"),
            std::string::npos)
      << server.Log();
}

// Floods that fill every slot before logon, each against a real xfreerdp logon (of a user of
// its own, so that each logon opens a session of its own).
TEST_F(TermsrvRoadTest, XfreerdpLogsOnWhileFloodsHoldThePreLogonSlots) {
  // Floods of 200 connections in three stall kinds, each against an xfreerdp logon of another
  // user, so each logon opens a new session with the next id.
  if (!HaveXfreerdp()) GTEST_SKIP() << "xfreerdp is not installed";
  // carol is added for the third case.
  ASSERT_TRUE(AccountStore(*machine_, 1000).AddUser("carol", "carols"));
  ASSERT_NO_FATAL_FAILURE(StartService());
  struct Case {
    testing::StallKind kind;
    const char* user;
    const char* password;
    uint32_t session;
  };
  const Case cases[] = {
      {testing::StallKind::kAfterRequest, "alice", "secret", 1},
      {testing::StallKind::kMidHello, "bob", "bobs", 2},
      {testing::StallKind::kShortClose, "carol", "carols", 3},
  };
  for (const Case& c : cases) {
    testing::FloodOptions o;
    o.server = machine_->address();
    o.kind = c.kind;
    o.connections = 200;
    testing::RdpFlood flood(o);
    std::string error;
    ASSERT_TRUE(flood.Start(&error)) << error;
    // Short-close connections do not stay open, so instead of their count held the wait is for 200
    // opened.
    if (c.kind == testing::StallKind::kShortClose) {
      // Well under way before the client comes.
      ASSERT_TRUE(WaitUntil([&] { return flood.opened() >= 200; }, 20s)) << flood.opened();
    } else {
      // At least 64 held shows the flood has filled the slots before logon.
      ASSERT_GE(flood.held(), 64u) << "the flood does not fill the slots";
    }
    const auto start = std::chrono::steady_clock::now();
    auto client = Xfreerdp(c.user, c.password);
    EXPECT_TRUE(WaitUntil([&] { return SessionState(c.session, ConnectState::kActive); }, 30s))
        << "no logon with connections " << StallName(c.kind) << "\n"
        << Log();
    // Prints how long the logon took, for reading in the test output.
    std::printf("logon with 200 connections %s: %.1f s\n", StallName(c.kind),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// Floods that keep reopening what the server closes, from many addresses, at the server's
// own deadlines: a client that moves on through TLS and its logon is never the one pushed out.
TEST_F(TermsrvRoadTest, RealLogonsGetThroughRenewingFloodsFromManyAddresses) {
  // Default deadlines, so the renewing floods are closed at the server's own limits and open new
  // connections at once.
  ForegroundServer server(*machine_, dir_.path() / "renewing.log", {});
  ASSERT_TRUE(server.listening()) << server.Log();
  struct Case {
    testing::StallKind kind;
    size_t connections, addresses;
  };
  const Case cases[] = {
      {testing::StallKind::kAfterRequest, 64, 8},
      {testing::StallKind::kAfterRequest, 200, 50},
      {testing::StallKind::kMidHello, 200, 50},
      {testing::StallKind::kAfterHandshake, 200, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.connections) + " from " + std::to_string(c.addresses) +
                 " addresses " + StallName(c.kind));
    testing::FloodOptions o;
    o.server = machine_->address();
    o.kind = c.kind;
    o.connections = c.connections;
    // FloodSources gives the number of addresses the flood comes from.
    o.sources = testing::FloodSources(c.addresses);
    // With renew, each connection the server closes is opened again.
    o.renew = true;
    testing::RdpFlood flood(o);
    std::string error;
    ASSERT_TRUE(flood.Start(&error)) << error;
    // At least 60 held before any logon starts.
    ASSERT_GE(flood.held(), 60u) << "the flood does not fill the slots";
    // Three logons per case into the same session 1: the first makes it, the next two reattach
    // after each disconnect.
    for (int logon = 0; logon < 3; ++logon) {
      testing::RdpTestClient client(ClientOptions("alice", "secret"));
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(client.Connect(30s, &error)) << "logon " << logon << ": " << error;
      EXPECT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kActive); }, 30s))
          << "logon " << logon;
      std::printf("logon through %zu renewing connections %s: %.1f s\n", c.connections,
                  StallName(c.kind),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      client.Disconnect();
      // Waiting for the disconnect keeps the next logon from arriving while session 1 is still
      // active.
      ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kDisconnected); }, 20s))
          << server.Log();
    }
    // At least one close by the server, so the flood has really been renewed.
    EXPECT_GT(flood.closed_by_server(), 0u) << "the flood was never renewed";
  }
}

// A stop sent during a renewing flood of 200 connections stalled in the middle of the TLS hello
// must finish within 10 s, leave the service STOPPED and drop every flood connection.
TEST_F(TermsrvRoadTest, AStopDuringAFloodEndsTheServiceWithinItsWaitHint) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  testing::FloodOptions o;
  o.server = machine_->address();
  o.kind = testing::StallKind::kMidHello;
  o.connections = 200;
  o.renew = true;
  testing::RdpFlood flood(o);
  std::string error;
  ASSERT_TRUE(flood.Start(&error)) << error;
  const auto start = std::chrono::steady_clock::now();
  RunResult stop = Sc({"stop", kTermServiceName, "--wait"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(stop.exit_code, 0) << stop.output << Log();
  EXPECT_LT(took, 10s) << "the wait hint";
  // kavu-sc's query must show the STOPPED state.
  RunResult query = Sc({"query", kTermServiceName});
  EXPECT_NE(query.output.find("STOPPED"), std::string::npos) << query.output;
  // With the service gone, no flood connection remains held.
  EXPECT_TRUE(WaitUntil([&] { return flood.held() == 0; }, 10s)) << flood.held();
}

// A message as the channel peer writes it: its tag, its number, then the tag to the end.
bool WholeMessage(const std::string& m, size_t size, char* tag, long* number) {
  // Messages shorter than four bytes, or not of the expected size, are rejected before they are
  // parsed.
  if (m.size() != size || size < 4) return false;
  *tag = m[0];
  // The number runs from the second character up to the first colon: for "A12:AAAA" it is 12, with
  // tag 'A'.
  size_t colon = m.find(':');
  if (colon == std::string::npos) return false;
  *number = std::stol(m.substr(1, colon - 1));
  // Everything after the colon must be the tag, so bytes of another writer inside the message fail
  // the check.
  return m.find_first_not_of(*tag, colon + 1) == std::string::npos;
}

// Echoed messages must come back whole at sizes around the 1600-byte chunk and far past it, and
// twenty sent back to back must keep their order.
TEST_F(TermsrvRoadTest, ChannelMessagesKeepTheirBoundariesBothWays) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto client = ChannelClient("alice", "secret", 1);
  ASSERT_FALSE(HasFailure());
  // Across the chunk size of 1600 bytes and well past it.
  for (size_t size : {size_t{1}, size_t{1599}, size_t{1600}, size_t{1601}, size_t{65536}}) {
    std::string m(size, '\0');
    // Each byte depends on its index and the size, so messages of different sizes differ; size 1
    // gives "b".
    for (size_t i = 0; i < size; ++i) m[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    ASSERT_TRUE(client->Send(kChannel, m)) << size;
    std::optional<std::string> back = client->Receive(kChannel, 10s);
    ASSERT_TRUE(back) << size << "\n" << Log();
    EXPECT_EQ(back->size(), size);
    EXPECT_TRUE(*back == m) << "message of " << size << " bytes came back changed";
  }
  // Back to back: each stays whole and in order.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->Send(kChannel, std::string(1000 + i, 'x')));
  // The sizes 1000 to 1019 come back in the order they were sent.
  for (int i = 0; i < 20; ++i) {
    std::optional<std::string> back = client->Receive(kChannel, 10s);
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(back->size(), size_t(1000 + i));
  }
}

// Two programs of session 1 each write 150 messages of 3000 bytes; each message must arrive whole,
// and each writer's numbers must arrive in order from 0.
TEST_F(TermsrvRoadTest, TwoWritersOfOneSessionLoseAndMixNothing) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto client = ChannelClient("alice", "secret", 1);
  ASSERT_FALSE(HasFailure());
  constexpr long kCount = 150;
  constexpr size_t kSize = 3000;
  auto a = InSession(1, {"write", kChannel, std::to_string(kCount), std::to_string(kSize), "A"});
  auto b = InSession(1, {"write", kChannel, std::to_string(kCount), std::to_string(kSize), "B"});
  // The next number expected from each writer.
  std::map<char, long> next = {{'A', 0}, {'B', 0}};
  for (long i = 0; i < 2 * kCount; ++i) {
    std::optional<std::string> m = client->Receive(kChannel, 20s);
    ASSERT_TRUE(m) << "after " << i << " messages\n" << Log();
    char tag = 0;
    long number = -1;
    // A message holding bytes of both writers fails the check.
    ASSERT_TRUE(WholeMessage(*m, kSize, &tag, &number)) << "message " << i << " is mixed";
    // Only tags A and B are known; count keeps operator[] from adding an entry for any other tag.
    ASSERT_TRUE(next.count(tag)) << tag;
    EXPECT_EQ(number, next[tag]++) << "writer " << tag;
  }
  // Both writers exit with 0 once their messages are sent.
  EXPECT_EQ(a->Wait(10s), 0);
  EXPECT_EQ(b->Wait(10s), 0);
  EXPECT_EQ(next['A'], kCount);
  EXPECT_EQ(next['B'], kCount);
}

// Channels belong to their own session, a channel the client did not join cannot be opened, and
// once the client is gone the programs' writes fail while another session's still work.
TEST_F(TermsrvRoadTest, SessionsSeeOnlyTheirOwnChannelsAndADisconnectedClientFailsWrites) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto alice = ChannelClient("alice", "secret", 1);
  auto bob = ChannelClient("bob", "bobs", 2);
  ASSERT_FALSE(HasFailure());

  // A channel the client did not join cannot be opened.
  EXPECT_EQ(InSession(1, {"open", "NOPE"})->Wait(10s), 1);
  // OTHER was joined by the client, so it opens; NOPE was not, and exits with 1.
  EXPECT_EQ(InSession(1, {"open", "OTHER"})->Wait(10s), 0);

  // Bob's program reaches bob's client only.
  EXPECT_EQ(InSession(2, {"write", kChannel, "3", "100", "b"})->Wait(10s), 0);
  // Three messages of 100 bytes tagged 'b' reach bob's client.
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> m = bob->Receive(kChannel, 10s);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0], 'b');
  }
  // Nothing in half a second on alice's side.
  EXPECT_FALSE(alice->Receive(kChannel, 500ms)) << "alice got bob's message";

  // Without its client the session keeps its programs, and their writes fail.
  auto beat = InSession(1, {"beat", kChannel});
  // The beat program's first message, showing it is writing.
  std::optional<std::string> m = alice->Receive(kChannel, 10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "beat");
  alice->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kDisconnected); }, 20s));
  // Exit code 3 is the beat program's answer to a failed write.
  EXPECT_EQ(beat->Wait(10s), 3) << "a write to a disconnected client must fail";
  // Exit code 1: the open fails when the session has no client.
  EXPECT_EQ(InSession(1, {"write", kChannel, "1", "10", "a"})->Wait(10s), 1)
      << "an open without a client must fail";
  // bob's session is still connected, so its write succeeds.
  EXPECT_EQ(InSession(2, {"write", kChannel, "1", "10", "b"})->Wait(10s), 0);
}

// Returns the raw bytes of the answer, its terminator included, or "failed" when the call fails.
std::string Query(uint32_t id, WtsInfoClass info_class) {
  char* buffer = nullptr;
  uint32_t bytes = 0;
  if (!WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, id, info_class, &buffer, &bytes))
    return "failed";
  std::string value(buffer, bytes);
  WTSFreeMemory(buffer);
  return value;
}

// One value in AppendU32's encoding, as the WTS answers hold them.
std::string U32(uint32_t v) {
  std::string out;
  AppendU32(&out, v);
  return out;
}

// KAVU_ROOT points the WTS calls at this machine; without KAVU_SESSION the test is taken to be on
// the console, session 0.
TEST_F(TermsrvRoadTest, TheTerminalServerAnswersTheSessionCallsAndLogsOffOnRequest) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  setenv("KAVU_ROOT", machine_->root().c_str(), 1);
  unsetenv("KAVU_SESSION");
  std::string error;
  auto client = std::make_unique<testing::RdpTestClient>(ClientOptions("alice", "secret"));
  ASSERT_TRUE(client->Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kActive); }, 20s)) << Log();

  WTS_SESSION_INFOA* sessions = nullptr;
  uint32_t count = 0;
  // The console, session 0, and alice's session 1, named RDP-Tcp#1.
  ASSERT_TRUE(WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(sessions[0].SessionId, 0u);
  EXPECT_STREQ(sessions[0].pWinStationName, "Console");
  EXPECT_EQ(sessions[1].SessionId, 1u);
  EXPECT_STREQ(sessions[1].pWinStationName, "RDP-Tcp#1");
  EXPECT_EQ(sessions[1].State, ConnectState::kActive);
  WTSFreeMemory(sessions);

  // 24 bytes: U32(2), two zero bytes, four address bytes and fourteen zero bytes.
  std::string address =
      U32(2) + std::string(2, '\0') + std::string("\x7f\x00\x00\x01", 4) + std::string(14, '\0');
  struct Case {
    uint32_t id;
    WtsInfoClass info_class;
    std::string want;
  };
  // String answers carry their terminating NUL in the byte count; session 9 does not exist, so its
  // query fails.
  const Case cases[] = {
      {1, WtsInfoClass::WTSUserName, std::string("alice\0", 6)},
      {1, WtsInfoClass::WTSConnectState, U32(0)},
      {1, WtsInfoClass::WTSSessionId, U32(1)},
      {1, WtsInfoClass::WTSInitialProgram, ColorWindowLine() + std::string(1, '\0')},
      {1, WtsInfoClass::WTSClientName, std::string("TESTWS\0", 7)},
      {1, WtsInfoClass::WTSClientAddress, address},
      {1, WtsInfoClass::WTSClientDisplay, U32(640) + U32(480) + U32(32)},
      {WTS_CURRENT_SESSION, WtsInfoClass::WTSSessionId, U32(0)},  // the test is on the console
      {9, WtsInfoClass::WTSUserName, "failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Query(c.id, c.info_class), c.want)
        << "session " << c.id << " class " << static_cast<int>(c.info_class);
  }
  // The failure of the last query, for session 9, is recorded as no such session.
  EXPECT_EQ(WtsControlError(), ControlStatus::kNoSession);

  // Disconnecting keeps the session; the client hears why.
  pid_t program = -1;
  ASSERT_TRUE(WaitUntil([&] { return (program = SessionProgram(1)) > 0; }, 10s));
  // The disconnect keeps the session and its program; the client is told an administrator's call
  // ended it.
  ASSERT_TRUE(WTSDisconnectSession(WTS_CURRENT_SERVER_HANDLE, 1, true));
  ASSERT_TRUE(client->WaitForEnd(20s));
  EXPECT_EQ(client->error_info(), static_cast<uint32_t>(ERRINFO_RPC_INITIATED_DISCONNECT));
  EXPECT_TRUE(SessionState(1, ConnectState::kDisconnected));
  EXPECT_EQ(kill(program, 0), 0);

  // Logging off ends it, and its client is told so.
  client = std::make_unique<testing::RdpTestClient>(ClientOptions("alice", "secret"));
  // A new client reattaches to session 1 before the log-off.
  ASSERT_TRUE(client->Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kActive); }, 20s)) << Log();
  ASSERT_TRUE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 1, true));
  ASSERT_TRUE(client->WaitForEnd(20s));
  EXPECT_EQ(client->error_info(), static_cast<uint32_t>(ERRINFO_LOGOFF_BY_USER));
  EXPECT_FALSE(Session(1));
  EXPECT_TRUE(SessionProcesses(*machine_, 1).empty());
  // A second log-off of a session already gone fails.
  EXPECT_FALSE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 1, false));
  unsetenv("KAVU_ROOT");
}

// A local user's program that holds `count` connections to the control socket open without a
// word, opening another as soon as one is closed, for `hold`; it writes a byte to `ready` once
// it holds them all.
int StallControlSocket(const Machine& machine, size_t count, std::chrono::seconds hold, int ready) {
  // Runs until `hold` has passed, keeping `count` connections open.
  const auto end = std::chrono::steady_clock::now() + hold;
  std::vector<int> fds;
  bool told = false;
  while (std::chrono::steady_clock::now() < end) {
    // Tops up to `count`; each connect has 100 ms, and a failed one ends the topping up until the
    // next round.
    while (fds.size() < count) {
      bool refused = false;
      int fd = ConnectSeqPacket(ControlSocketPath(machine), &refused,
                                std::chrono::steady_clock::now() + 100ms);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    // The ready byte is written once, the first time all `count` are held.
    if (!told && fds.size() == count) told = write(ready, "r", 1) == 1;
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    // A 20 ms wait, so topping up and the time check come round often.
    poll(p.data(), p.size(), 20);
    // A connection with any event, such as the server closing it, is closed and dropped, and
    // reopened in the next round; walking from the end keeps erase from shifting indexes still to
    // be visited.
    for (size_t i = p.size(); i-- > 0;) {
      if (p[i].revents == 0) continue;
      close(fds[i]);
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (int fd : fds) close(fd);
  // 0 when all were held at least once.
  return told ? 0 : 1;
}

// A user holding ten silent connections to the control socket for 16 s must not slow a logon,
// root's session list or another uid's query.
TEST_F(TermsrvRoadTest, AUserWhoStallsTheControlSocketDelaysNoOtherCallerAndNoLogon) {
  if (geteuid() != 0) GTEST_SKIP() << "callers of other uids take root";
  ASSERT_NO_FATAL_FAILURE(StartService());
  setenv("KAVU_ROOT", machine_->root().c_str(), 1);
  unsetenv("KAVU_SESSION");
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  // The staller runs as nobody in a thread of its own while the test goes on.
  std::thread staller([&] {
    testing::OtherUserResult r = testing::RunAsNobody(machine_->root(), [&](std::string*) {
      return StallControlSocket(*machine_, 10, 16s, ready[1]);
    });
    EXPECT_EQ(r.exit_code, 0) << "the staller held its connections";
  });
  // Declared after the thread, so its destructor joins the thread and closes the pipe on every way
  // out of the test, ASSERT returns included.
  struct JoinAtEnd {
    std::thread& t;
    int fds[2];
    ~JoinAtEnd() {
      t.join();
      close(fds[0]);
      close(fds[1]);
    }
  } join{staller, {ready[0], ready[1]}};
  pollfd p{ready[0], POLLIN, 0};
  // Up to 10 s for the staller's ready byte.
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the staller did not get its connections";

  // A logon meanwhile gets its own program: its Winlogon asks for it through the same socket.
  const auto logon_start = std::chrono::steady_clock::now();
  // The logon must get its program within 10 s although its Winlogon asks for it through the
  // stalled socket.
  testing::RdpTestClient client(ClientOptions("alice", "secret"));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  ASSERT_TRUE(client.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 10s)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - logon_start, 10s);
  // No process of the session may be an xterm.
  for (pid_t pid : SessionProcesses(*machine_, 1)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_NE(name, "xterm") << "the machine's shell runs in the session";
  }

  // The administrator's list and another user's query come at once.
  auto started = std::chrono::steady_clock::now();
  // root's session list within a second.
  WTS_SESSION_INFOA* sessions = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
  EXPECT_EQ(count, 2u);
  WTSFreeMemory(sessions);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "root's session list";
  // A query from uid 4243, timed inside the child and returned as text in milliseconds.
  testing::OtherUserResult other = testing::RunAsUid(4243, machine_->root(), [](std::string* text) {
    const auto start = std::chrono::steady_clock::now();
    char* buffer = nullptr;
    uint32_t bytes = 0;
    if (!WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, 0, WtsInfoClass::WTSConnectState,
                                     &buffer, &bytes))
      return 1;
    WTSFreeMemory(buffer);
    *text = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
    return 0;
  });
  ASSERT_EQ(other.exit_code, 0) << "another uid's query of the console failed";
  EXPECT_LT(std::stoi(other.text), 1000) << "another uid waited " << other.text << " ms";
  unsetenv("KAVU_ROOT");
}

// The lock files and socket files an ordinary user left for every display number we take from
// (those that were free), all removed when it goes.
class SquattedDisplayNumbers {
 public:
  // As nobody, tries each display number from 100 to 999: a lock file is created only where none
  // exists and is recorded as "L<n> ", a socket bound where the path is free is recorded as "S<n>
  // ".
  explicit SquattedDisplayNumbers(const fs::path& machine_root) {
    result_ = testing::RunAsNobody(machine_root, [](std::string* text) {
      for (int n = 100; n < 1000; ++n) {
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        // pid 1 lives, and is no X server of the file's owner.
        int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // The 11 bytes are pid 1 padded to ten characters and a newline.
        if (fd >= 0) {
          bool written = write(fd, "         1\n", 11) == 11;
          close(fd);
          if (written) *text += "L" + std::to_string(n) + " ";
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf keeps the path within sun_path.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%d", n);
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A bound socket leaves its file behind after close, which is what squats the number.
        if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
          *text += "S" + std::to_string(n) + " ";
        if (s >= 0) close(s);
      }
      return 0;
    });
  }
  // Removes only what was recorded, and only while lstat shows it still belongs to nobody, so
  // files another process made in between stay.
  ~SquattedDisplayNumbers() {
    std::istringstream made(result_.text);
    std::string item;
    while (made >> item) {
      const int n = std::atoi(item.c_str() + 1);
      const std::string path = item[0] == 'L' ? "/tmp/.X" + std::to_string(n) + "-lock"
                                              : "/tmp/.X11-unix/X" + std::to_string(n);
      struct stat st {};
      // lstat does not follow a link, so a link put at the path is judged by its own owner.
      if (lstat(path.c_str(), &st) == 0 && st.st_uid == testing::kNobodyUid) unlink(path.c_str());
    }
  }
  SquattedDisplayNumbers(const SquattedDisplayNumbers&) = delete;
  SquattedDisplayNumbers& operator=(const SquattedDisplayNumbers&) = delete;

  // Counts the L items; digits never contain L or S.
  size_t locks() const { return Count(result_.text, "L"); }
  size_t sockets() const { return Count(result_.text, "S"); }

 private:
  testing::OtherUserResult result_;
};

TEST_F(TermsrvRoadTest, LockFilesAndSocketsOfAnotherUserShutNoLogonOut) {
  if (geteuid() != 0) GTEST_SKIP() << "the squatter is another user";
  ASSERT_NO_FATAL_FAILURE(StartService());
  // Squats every display number that is free now, as another user, once the service is running.
  SquattedDisplayNumbers squatted(machine_->root());
  // Each number that no X server holds now is squatted; tests of others hold some.
  ASSERT_GT(squatted.locks(), 100u);
  // Above 100 of each; numbers held by other tests' X servers were not free to take.
  ASSERT_GT(squatted.sockets(), 100u);
  testing::RdpTestClient client(ClientOptions("alice", "secret"));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error << Log();
  ASSERT_TRUE(client.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s)) << Log();
  // The logon has to find a display number past the squatted ones without logging that none is
  // free.
  EXPECT_EQ(Log().find("no free display number"), std::string::npos) << Log();
}

}  // namespace
}  // namespace kavu::platform

namespace kavu::platform {
namespace {

TEST_F(LogonDialogTest, ASessionWhoseWinlogonHostDiesIsLoggedOff) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  testing::RdpTestClient client(ClientOptions("alice", "secret"));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  ASSERT_TRUE(client.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s)) << Log();
  pid_t program = SessionProgram(1);
  pid_t host = Host(1);
  ASSERT_GT(program, 0);
  ASSERT_GT(host, 0);
  // SIGKILL, so the host ends without any log-off of its own.
  kill(host, SIGKILL);
  ASSERT_TRUE(client.WaitForEnd(20s)) << Log();
  // The client is told it was logged off.
  EXPECT_EQ(client.error_info(), static_cast<uint32_t>(ERRINFO_LOGOFF_BY_USER));
  EXPECT_TRUE(WaitUntil([&] { return !Session(1); }, 10s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return SessionProcesses(*machine_, 1).empty(); }, 10s));
  // Gone, or a zombie that only waits for the machine's init to reap it.
  std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
  // An empty line means the program is gone; ") Z " means it is a zombie.
  std::string line;
  std::getline(stat, line);
  EXPECT_TRUE(line.empty() || line.find(") Z ") != std::string::npos) << "lives on: " << line;
}

// The processes of `uid` whose command line begins with `argv0` and `arg`.
std::vector<pid_t> UserProgramsRunning(uid_t uid, const std::string& argv0,
                                       const std::string& arg) {
  // /proc/<pid>/cmdline separates arguments with NUL bytes.
  std::vector<pid_t> found;
  // "sleep\01000\0" matches sleep 1000 but not sleep 10000, since the NUL ends the argument.
  const std::string want = argv0 + std::string(1, '\0') + arg + std::string(1, '\0');
  for (pid_t pid : UserProcesses(uid)) {
    if (testing::ReadFileText("/proc/" + std::to_string(pid) + "/cmdline").rfind(want, 0) == 0)
      found.push_back(pid);
  }
  return found;
}

TEST_F(LogonDialogTest, LogOffEndsEveryProcessOfItsUserWhateverItDidToLeaveTheSession) {
  if (geteuid() != 0) GTEST_SKIP() << "the programs run as their user only under root";
  ASSERT_NO_FATAL_FAILURE(StartService());
  setenv("KAVU_ROOT", machine_->root().c_str(), 1);
  unsetenv("KAVU_SESSION");
  std::optional<AccountIdentity> alice = IdentityOf(*machine_, "alice");
  ASSERT_TRUE(alice);
  // The log-off comes either from a request or from the host's death.
  enum class End { kRequest, kHostDies };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"a log-off asked of the server", End::kRequest},
      // Its orphans go to init: only their uid tells them.
      {"the Winlogon host dies", End::kHostDies},
  };
  std::vector<pid_t> escaped;
  // Kills every pid in escaped at the end of scope, should a log-off miss them.
  testing::KillAtScopeEnd killer(escaped);  // when the log-off misses them
  for (const Case& c : cases) {
    // The script puts one sleep into a new process session with a cleared environment, and
    // double-forks the other so that init adopts it.
    SCOPED_TRACE(c.name);
    // A new process session with a cleared environment, and a double fork.
    std::unique_ptr<testing::RdpTestClient> client =
        AliceRunning("setsid -f env -i sleep 1000; (env -i sleep 1001 &)");
    // Each round needs a logged-on client before it goes on.
    ASSERT_FALSE(HasFailure());
    std::vector<pid_t> away, orphan;
    const bool both = WaitUntil(
        [&] {
          away = UserProgramsRunning(alice->uid, "sleep", "1000");
          orphan = UserProgramsRunning(alice->uid, "sleep", "1001");
          return away.size() == 1 && orphan.size() == 1;
        },
        10s);
    // Recorded before the assertion, so the killer covers them even when the wait failed.
    escaped.insert(escaped.end(), away.begin(), away.end());
    escaped.insert(escaped.end(), orphan.begin(), orphan.end());
    ASSERT_TRUE(both) << away.size() << " and " << orphan.size() << " run";
    // Neither carries the session's mark; the one in a process session of its own is out of
    // the host's group too.
    const std::vector<pid_t> marked = SessionProcesses(*machine_, 1);
    // The cleared environment removed the session's mark from both.
    EXPECT_EQ(std::count(marked.begin(), marked.end(), away[0]), 0);
    EXPECT_EQ(std::count(marked.begin(), marked.end(), orphan[0]), 0);
    // The setsid child runs in a process group other than the host's.
    EXPECT_NE(getpgid(away[0]), getpgid(Host(1)));

    if (c.end == End::kRequest) {
      ASSERT_TRUE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 1, true));
    } else {
      ASSERT_GT(Host(1), 0);
      kill(Host(1), SIGKILL);
    }
    ASSERT_TRUE(client->WaitForEnd(20s)) << Log();
    EXPECT_TRUE(WaitUntil([&] { return !Session(1); }, 20s)) << Log();
    // Found by uid: every process of alice must be gone, whatever session or group it ran in.
    EXPECT_TRUE(WaitUntil([&] { return UserProcesses(alice->uid).empty(); }, 10s))
        << UserProcesses(alice->uid).size() << " processes of alice live on";
    // Only after the host's death does the server log that it ended alice's outliving processes.
    if (c.end == End::kHostDies) {
      EXPECT_NE(Log().find("processes of alice outlived the session and were ended"),
                std::string::npos)
          << Log();
    }
  }
  unsetenv("KAVU_ROOT");
}

TEST_F(LogonDialogTest, WhatASessionsProgramPrintsIsItsUsersAloneWithinABoundAndGoesAtLogOff) {
  if (geteuid() != 0) GTEST_SKIP() << "the programs run as their user only under root";
  ASSERT_NO_FATAL_FAILURE(StartService());
  setenv("KAVU_ROOT", machine_->root().c_str(), 1);
  unsetenv("KAVU_SESSION");
  std::optional<AccountIdentity> alice = IdentityOf(*machine_, "alice");
  std::optional<AccountIdentity> bob = IdentityOf(*machine_, "bob");
  ASSERT_TRUE(alice && bob);
  // Far more than the bound, then the window.
  std::unique_ptr<testing::RdpTestClient> client =
      AliceRunning("echo alice-was-here; head -c 3000000 /dev/zero");
  ASSERT_FALSE(HasFailure());
  // The script prints a line and then 3,000,000 zero bytes; the file must end with the cut marker,
  // stay within the limit and begin with the printed line.
  const fs::path file = SessionOutputFile(*machine_, 1);
  std::string text;
  EXPECT_TRUE(WaitUntil(
      [&] {
        text = testing::ReadFileText(file);
        return text.ends_with(kSessionOutputCut);
      },
      10s))
      << file << " holds " << text.size() << " bytes";
  // The cut marker counts within the limit.
  EXPECT_LE(text.size(), kSessionOutputLimit);
  EXPECT_TRUE(text.starts_with("alice-was-here\n")) << text.substr(0, 40);

  // lstat, so a link in place of the file would fail S_ISREG; the file is alice's with 0600 and
  // its folder alice's with 0700.
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, alice->uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat(file.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, alice->uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Opened by another user of the machine, and by alice herself.
  auto opens = [&](const AccountIdentity& who) {
    // The open runs in a child as `who`, and exit code 0 means it succeeded.
    return testing::RunAsIdentity(machine_->root(), who, [&](std::string*) {
             int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
             if (fd < 0) return 1;
             close(fd);
             return 0;
           }).exit_code == 0;
  };
  // bob is refused; alice can open her own file.
  EXPECT_FALSE(opens(*bob)) << "bob reads alice's output";
  EXPECT_TRUE(opens(*alice));

  // A log-off request for session 1 must remove the output file and its folder.
  ASSERT_TRUE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 1, true));
  ASSERT_TRUE(client->WaitForEnd(20s)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return !Session(1); }, 20s)) << Log();
  EXPECT_FALSE(fs::exists(file)) << "the output stays after the log-off";
  EXPECT_FALSE(fs::exists(file.parent_path()));
  unsetenv("KAVU_ROOT");
}

TEST_F(LogonDialogTest, ALogonWhileTheSessionIsActiveTakesItOver) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string error;
  testing::RdpTestClient first(ClientOptions("alice", "secret"));
  ASSERT_TRUE(first.Connect(20s, &error)) << error;
  ASSERT_TRUE(first.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s)) << Log();
  pid_t program = -1;
  ASSERT_TRUE(WaitUntil([&] { return (program = SessionProgram(1)) > 0; }, 10s));

  // A second logon of alice while the session is active takes it over.
  testing::RdpTestClient second(ClientOptions("alice", "secret"));
  ASSERT_TRUE(second.Connect(20s, &error)) << error;
  ASSERT_TRUE(first.WaitForEnd(20s)) << "the old client stays connected\n" << Log();
  // The first client is told another connection took the session.
  EXPECT_EQ(first.error_info(), static_cast<uint32_t>(ERRINFO_DISCONNECTED_BY_OTHER_CONNECTION));
  EXPECT_TRUE(second.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s)) << Log();
  // The second logon's own session ends, leaving only session 1.
  EXPECT_TRUE(WaitUntil([&] { return SessionTable(*machine_).List().size() == 1u; }, 10s))
      << "a second session stays";
  EXPECT_TRUE(SessionState(1, ConnectState::kActive));
  EXPECT_EQ(SessionProgram(1), program) << "the same program goes on";
  EXPECT_NE(Log().find("alice from 127.0.0.1 reconnects to session 1"), std::string::npos) << Log();
}

// Presses and releases one scancode.
void Press(testing::RdpTestClient& client, uint16_t code) {
  client.SendKey(code, true);
  client.SendKey(code, false);
}

// Every way a connection is closed tells its client why, in the RDP error info.
TEST_F(LogonDialogTest, EveryCloseTellsTheClientWhy) {
  // KAVU_ROOT points the WTS calls at this machine, and the test runs outside any session.
  setenv("KAVU_ROOT", machine_->root().c_str(), 1);
  unsetenv("KAVU_SESSION");
  // Each case's server writes its own file, so Count sees only that case's lines.
  std::string output;  // each case's server writes its own
  auto server_log = [&] {
    std::ifstream in(output);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::unique_ptr<testing::ChildProcess> server;
  // As the service manager stops it: the server has the time to log its sessions off.
  auto stop_server = [&] {
    // SIGTERM, as a service manager stops the server; it must exit with 0 within 30 s.
    kill(server->pid(), SIGTERM);
    EXPECT_EQ(server->Wait(30s), 0) << server_log();
  };
  std::unique_ptr<testing::RdpTestClient> other;
  // Set only by the cases with the right password.
  uint32_t id = 0;  // the session of a client that logged on
  struct Case {
    const char* label;
    const char* password;  // a wrong one keeps the logon dialog up
    std::vector<std::string> options;
    std::function<void()> close;
    uint32_t error_info;
  };
  // Seven ways a connection is closed, each with the error info its client must get; the logon
  // time-out case needs no action of the test, since the 8 s limit closes it.
  const Case cases[] = {
      {"the user cancels the logon dialog",
       "wrong",
       {},
       [&] {
         ASSERT_TRUE(WaitForDialog(1)) << server_log();
         // Cancelling the dialog.
         Press(*other, 0x01);  // Escape
       },
       ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER},
      {"the logon fails three times",
       "wrong",
       {},
       [&] {
         // tries + 1, since the client's own password was refused before the first dialog.
         for (int tries = 1; tries <= 3; ++tries) {
           ASSERT_TRUE(WaitForDialog(1)) << server_log();
           Type(*other, "xxx");
           ASSERT_TRUE(WaitUntil(
               [&] { return Count(server_log(), "logon of alice refused") == tries + 1u; }, 20s))
               << server_log();
         }
       },
       ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER},
      {"no logon in time", "wrong", {"--logon-timeout-ms", "8000"}, [] {}, ERRINFO_LOGON_TIMEOUT},
      {"another client of the user takes the session",
       "secret",
       {},
       [&] {
         // The second client is alice too, so it takes over her session.
         testing::RdpTestClient second(ClientOptions("alice", "secret"));
         std::string error;
         ASSERT_TRUE(second.Connect(20s, &error)) << error;
         ASSERT_TRUE(other->WaitForEnd(30s)) << server_log();
       },
       ERRINFO_DISCONNECTED_BY_OTHER_CONNECTION},
      {"an administrator disconnects the session",
       "secret",
       {},
       [&] { ASSERT_TRUE(WTSDisconnectSession(WTS_CURRENT_SERVER_HANDLE, id, false)); },
       ERRINFO_RPC_INITIATED_DISCONNECT},
      {"the session's program ends",
       "secret",
       {},
       [&] { ASSERT_EQ(kill(SessionProgram(id), SIGTERM), 0); },
       ERRINFO_LOGOFF_BY_USER},
      {"the server stops", "secret", {}, stop_server, ERRINFO_RPC_INITIATED_LOGOFF},
  };
  // Numbers the output files termsrv-1.out onwards.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    output = (dir_.path() / ("termsrv-" + std::to_string(++n) + ".out")).string();
    // A new foreground server for each case, with that case's options.
    ASSERT_NO_FATAL_FAILURE(testing::StartTerminalServer(*machine_, &server, output, c.options));
    other = std::make_unique<testing::RdpTestClient>(ClientOptions("alice", c.password));
    std::string error;
    ASSERT_TRUE(other->Connect(20s, &error)) << error;
    // Only a logged-on client waits for its window and for the id of its active session.
    if (std::string(c.password) == "secret") {
      ASSERT_TRUE(other->WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s))
          << server_log();
      ASSERT_TRUE(WaitUntil(
          [&] {
            for (const SessionInfo& s : SessionTable(*machine_).List()) {
              if (s.state == ConnectState::kActive && SessionProgram(s.id) > 0) id = s.id;
            }
            return id != 0;
          },
          20s))
          << server_log();
    }
    // The close lambdas use ASSERT, so a fatal failure in them ends the case here.
    ASSERT_NO_FATAL_FAILURE(c.close());
    ASSERT_TRUE(other->WaitForEnd(30s)) << server_log();
    EXPECT_EQ(other->error_info(), c.error_info) << server_log();
    // The client goes before the server is stopped.
    other.reset();
    id = 0;
    // The last case has already stopped its server.
    if (server->running()) stop_server();
    server.reset();
  }
}

// A logon that takes an active session over leaves its own session behind: the seamless
// windows that session reported to the client are reported gone, so that none stays on the
// client's screen (its programs can no longer tell the client themselves).
TEST_F(LogonDialogTest, ALogonThatMovesToItsUsersSessionRemovesTheWindowsOfTheSessionLeft) {
  // A logon at its dialog in session 2 reports a seamless window over the SEAMLES channel; when it
  // logs on and moves into alice's active session 1, the client must be told that window was
  // removed.
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string error;
  testing::RdpTestClient first(ClientOptions("alice", "secret"));
  ASSERT_TRUE(first.Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kActive); }, 20s)) << Log();

  // A wrong password keeps the second client at its dialog, in session 2.
  testing::RdpClientOptions o = ClientOptions("alice", "wrong");
  // The seamless channel's bytes as the client sees them: a window reported, then removed in
  // one update.
  const std::string channel = "SEAMLES";
  // Only this client joins the seamless channel.
  o.channels = {channel};
  testing::RdpTestClient second(o);
  ASSERT_TRUE(second.Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitForDialog(2)) << Log();
  // A program of the logon's session reports a window (it echoes what the client sends).
  std::unique_ptr<testing::ChildProcess> reporter = InSession(2, {"echo", channel});
  // The bytes a window report carries on this channel, sent for the echo program to return.
  const std::string set =
      "SET4242\x1b  Information\x1b"
      "374,318,649,398\x1b";
  // Sent until the echo comes back, since the program may not have opened its end yet.
  ASSERT_TRUE(WaitUntil(
      [&] {
        second.Send(channel, set);
        return second.Receive(channel, 200ms) == set;
      },
      20s));
  // Drops any further echoes of the earlier tries.
  while (second.Receive(channel, 500ms)) {
  }

  // The right password moves this logon into alice's session 1, ending the first client.
  Type(second, "secret");
  ASSERT_TRUE(first.WaitForEnd(20s)) << Log();
  // The removal comes as one update: its start, the window's removal, its end.
  const std::vector<std::string> gone = {"UPDATE_START", "REM4242\x1b", "UPDATE_END"};
  for (const std::string& want : gone) {
    std::optional<std::string> got = second.Receive(channel, 20s);
    ASSERT_TRUE(got) << "no " << want << "\n" << Log();
    EXPECT_EQ(*got, want);
  }
  EXPECT_TRUE(second.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s)) << Log();
}

// The log names the user who logged on, not the one the client named.
TEST_F(LogonDialogTest, ALogonThroughTheDialogIsLoggedUnderTheUserOfTheDialog) {
  // alice's client gets the dialog but bob logs on through it; the session and the log must name
  // bob.
  ASSERT_NO_FATAL_FAILURE(StartService());
  testing::RdpTestClient client(ClientOptions("alice", "wrong"));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitForDialog(1)) << Log();
  // Back to the user name, which the field selects whole, then bob's password.
  client.SendKey(0x2A, true);  // Shift
  // Shift and Tab move the focus back to the user name field, which selects it whole.
  Press(client, 0x0F);         // Tab
  client.SendKey(0x2A, false);
  // Typing bob replaces the selected user name, then Tab goes on to the password.
  for (uint16_t code : {0x30, 0x18, 0x30}) Press(client, code);  // b o b
  Press(client, 0x0F);
  for (uint16_t code : {0x30, 0x18, 0x30, 0x1F}) Press(client, code);  // b o b s
  Press(client, 0x1C);                                                 // Enter
  // bob's logon is the one that makes session 1 active.
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kActive); }, 20s)) << Log();
  EXPECT_EQ(Session(1)->user, "bob");
  EXPECT_TRUE(WaitUntil(
      [&] { return Log().find("session 1 of bob from 127.0.0.1 logged on") != std::string::npos; },
      10s))
      << Log();
  // No line may name alice as the session's user.
  EXPECT_EQ(Log().find("session 1 of alice"), std::string::npos) << Log();
}

}  // namespace
}  // namespace kavu::platform

namespace kavu::platform {
namespace {

// The X servers and window managers that this machine's terminal server runs: the processes of
// those programs with the machine's root in their environment.
struct DisplayProcesses {
  // Xvfb processes of this machine.
  int servers = 0;
  // openbox processes of this machine.
  int window_managers = 0;
};

// Scans every numeric /proc entry; only Xvfb and openbox processes whose KAVU_ROOT equals this
// machine's root count, so the test's own display is left out.
DisplayProcesses MachineDisplays(const Machine& machine) {
  DisplayProcesses out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Skips /proc entries that are not process ids.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string program = fs::read_symlink(e.path() / "exe", ec).filename().string();
    // A process whose executable cannot be read, one gone or another user's that is out of reach,
    // is skipped.
    if (ec || (program != "Xvfb" && program != "openbox")) continue;
    std::string root;
    if (!perf::ProcessEnvironmentValue(std::stoi(name), "KAVU_ROOT", &root) ||
        root != machine.root().string())
      continue;
    // Counts the server or the window manager by the program's name.
    ++(program == "Xvfb" ? out.servers : out.window_managers);
  }
  return out;
}

// A client at the dialog has only the Winlogon desktop and no user cookie; after the logon the
// Default desktop joins it, and a second logon that moves into the session leaves neither a third
// desktop nor anything of its own session.
TEST_F(LogonDialogTest, ASessionGetsItsDefaultDesktopOnlyOnceItsUserHasLoggedOn) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  testing::RdpTestClient client(ClientOptions("alice", "wrong"));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitForDialog(1)) << Log();
  // A client whose password does not check has only the Winlogon desktop until its logon: no
  // Default desktop runs, and no user has its cookie.
  std::this_thread::sleep_for(1s);
  // After a second's pause, one X server and one window manager: the Winlogon desktop's only.
  DisplayProcesses at_dialog = MachineDisplays(*machine_);
  EXPECT_EQ(at_dialog.servers, 1) << "X servers at the logon dialog";
  EXPECT_EQ(at_dialog.window_managers, 1) << "window managers at the logon dialog";
  ASSERT_TRUE(Session(1));
  EXPECT_FALSE(Session(1)->winlogon_display.empty());
  // No Default desktop yet, and no user cookie file.
  EXPECT_EQ(Session(1)->default_display, "");
  EXPECT_FALSE(fs::exists(SessionUserXAuthority(*machine_, 1)));

  // The logon gives the user the Default desktop; the user's program draws there.
  Type(client, "secret");
  // The right password typed into the dialog.
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kActive); }, 20s)) << Log();
  ASSERT_TRUE(client.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s)) << Log();
  // The Default desktop's display differs from the Winlogon one.
  const std::string user_display = SessionDesktopDisplay(*machine_, 1, "Default");
  EXPECT_FALSE(user_display.empty());
  EXPECT_NE(user_display, Session(1)->winlogon_display);
  pid_t program = -1;
  ASSERT_TRUE(WaitUntil([&] { return (program = SessionProgram(1)) > 0; }, 10s));
  std::string program_display;
  ASSERT_TRUE(perf::ProcessEnvironmentValue(program, "DISPLAY", &program_display));
  EXPECT_EQ(program_display, user_display);
  EXPECT_TRUE(fs::exists(SessionUserXAuthority(*machine_, 1)));
  // Two X servers and two window managers: both desktops now run.
  DisplayProcesses logged_on = MachineDisplays(*machine_);
  EXPECT_EQ(logged_on.servers, 2);
  EXPECT_EQ(logged_on.window_managers, 2);

  // A second logon of alice moves to her session: once its own session has ended, nothing of
  // it is left, and her session keeps its two desktops.
  client.Disconnect();
  // The second logon comes while session 1 is disconnected, and moves into it.
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kDisconnected); }, 20s));
  testing::RdpTestClient again(ClientOptions("alice", "secret"));
  ASSERT_TRUE(again.Connect(20s, &error)) << error;
  ASSERT_TRUE(again.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 20s)) << Log();
  // The second logon's own session has ended.
  ASSERT_TRUE(WaitUntil([&] { return SessionTable(*machine_).List().size() == 1u; }, 10s));
  // Still two of each: the session the second logon left has nothing running.
  EXPECT_TRUE(WaitUntil(
      [&] {
        DisplayProcesses d = MachineDisplays(*machine_);
        return d.servers == 2 && d.window_managers == 2;
      },
      10s));
  // Session 1 keeps its Default desktop on the same display.
  EXPECT_EQ(SessionDesktopDisplay(*machine_, 1, "Default"), user_display);
}

// The size of display `display`'s screen, of session `id`; 0x0 when it cannot be reached.
std::pair<int, int> ScreenSize(const Machine& machine, uint32_t id, const std::string& display) {
  // Opened with the session's authority for that display.
  std::string error;
  std::unique_ptr<XCapture> capture =
      XCapture::Open(display, &error, testing::SessionDisplayAuthority(machine, id, display));
  // 0x0 when the display cannot be opened.
  if (!capture) return {0, 0};
  return {capture->width(), capture->height()};
}

TEST_F(LogonDialogTest, BeforeItsUserIsCheckedAClientGetsOneXServerOfTheLogonDesktopsSize) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  struct Case {
    const char* what;
    const char* password;
    uint32_t width, height;
    bool logs_on;
  };
  // The largest desktop with no password, and 1100x900 with the right one.
  const Case cases[] = {
      {"no password and the largest desktop", "", 8192, 8192, false},
      {"the right password and a desktop above the logon desktop's size", "secret", 1100, 900,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with an empty table, so its session is 1.
    ASSERT_TRUE(WaitUntil([&] { return SessionTable(*machine_).List().empty(); }, 30s)) << Log();
    testing::RdpClientOptions o = ClientOptions("alice", c.password);
    // The size the client asks for.
    o.width = c.width;
    o.height = c.height;
    testing::RdpTestClient client(o);
    std::string error;
    ASSERT_TRUE(client.Connect(30s, &error)) << error;
    std::string winlogon;
    // The Winlogon display shows up once the host runs.
    ASSERT_TRUE(WaitUntil([&] { return !(winlogon = WinlogonDisplay(1)).empty(); }, 20s)) << Log();
    // The Winlogon desktop is no larger than the logon desktop; the client keeps its size.
    EXPECT_TRUE(WaitUntil(
        [&] { return ScreenSize(*machine_, 1, winlogon) == std::make_pair(1024, 768); }, 10s))
        << ScreenSize(*machine_, 1, winlogon).first << "x"
        << ScreenSize(*machine_, 1, winlogon).second;
    // A client that does not log on stays at one X server and one window manager and keeps the
    // size it asked for.
    if (!c.logs_on) {
      ASSERT_TRUE(WaitForDialog(1)) << Log();
      std::this_thread::sleep_for(1s);
      DisplayProcesses d = MachineDisplays(*machine_);
      EXPECT_EQ(d.servers, 1) << "X servers before the logon";
      EXPECT_EQ(d.window_managers, 1) << "window managers before the logon";
      // The client's desktop stays as it asked, while the Winlogon desktop is 1024x768.
      EXPECT_EQ(client.desktop_width(), c.width);
      EXPECT_EQ(client.desktop_height(), c.height);
      client.Disconnect();
      continue;
    }
    // Once logged on, the user's desktop has the size the client asked for, and so has the
    // client's; the program shows there.
    ASSERT_TRUE(client.WaitForPixel(kWinX + kWinW / 2, kWinY + kWinH / 2, kOrange, 30s)) << Log();
    // Once logged on, the Default desktop has the size the client asked for.
    const std::string user_desktop = SessionDesktopDisplay(*machine_, 1, "Default");
    ASSERT_FALSE(user_desktop.empty());
    const std::pair<int, int> asked(static_cast<int>(c.width), static_cast<int>(c.height));
    EXPECT_EQ(ScreenSize(*machine_, 1, user_desktop), asked);
    EXPECT_EQ(client.desktop_width(), c.width);
    EXPECT_EQ(client.desktop_height(), c.height);
    EXPECT_EQ(Session(1)->desktop_width, c.width);
  }
}

// MaxLogonMemoryMB is the cost of one 640x480 logon desktop in MiB plus one, e.g. 3 MiB and a bit
// gives 4, leaving room for that one desktop only.
TEST_F(LogonDialogTest, ConnectionsNotLoggedOnWaitForRoomInTheirMemoryBudgetAndArePutOffPastIt) {
  // Room for one Winlogon desktop of 640x480.
  SetDword("MaxLogonMemoryMB",
           static_cast<uint32_t>((LogonDesktopCost(DesktopSize{640, 480}) >> 20) + 1));
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string error;
  testing::RdpTestClient first(ClientOptions("alice", "wrong"));
  ASSERT_TRUE(first.Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitForDialog(1)) << Log();

  // The next one is served but gets no desktop while the first holds the room.
  testing::RdpTestClient second(ClientOptions("bob", "wrong"));
  ASSERT_TRUE(second.Connect(20s, &error)) << error;
  // The second connection is served but gets no desktop within three seconds.
  std::this_thread::sleep_for(3s);
  // One X server: the first connection's Winlogon desktop only.
  EXPECT_EQ(MachineDisplays(*machine_).servers, 1) << Log();
  EXPECT_TRUE(WinlogonDisplay(2).empty());

  // The first logs on: its room goes to the second, whose dialog shows.
  Type(first, "secret");
  // The first logs on, which frees its room for the second.
  ASSERT_TRUE(WaitUntil([&] { return SessionState(1, ConnectState::kActive); }, 20s)) << Log();
  EXPECT_TRUE(WaitForDialog(2)) << Log();

  // A third finds no room for as long as it may wait: it is refused with a line in the log,
  // and its client is told that the server has no memory for it.
  testing::RdpTestClient third(ClientOptions("bob", "wrong"));
  // The third finds the room taken by the second's dialog.
  ASSERT_TRUE(third.Connect(20s, &error)) << error;
  // Up to 40 s, the time it may wait for room.
  EXPECT_TRUE(third.WaitForEnd(40s)) << Log();
  EXPECT_EQ(third.error_info(), static_cast<uint32_t>(ERRINFO_OUT_OF_MEMORY));
  EXPECT_NE(Log().find("refused: the desktops of the connections not logged on use their memory "
                       "budget"),
            std::string::npos)
      << Log();
  // Session 1's two X servers and session 2's one.
  EXPECT_EQ(MachineDisplays(*machine_).servers, 3) << "session 1's two, session 2's one";
}

// Forwards the connections made to its own port to `target`, from `source` (a loopback
// address of the test's choosing), so that the server sees them come from there.
class SourceForwarder {
 public:
  SourceForwarder(std::string source, std::string target, uint16_t port)
      : source_(std::move(source)), target_(std::move(target)), target_port_(port) {
    // The zeroed sockaddr gives port 0, so getsockname learns the port that was picked.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    // Any failure leaves port_ at 0 and no thread running.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // The stop pipe's read end wakes the thread's polls.
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { Run(); });
  }
  // A byte on the stop pipe ends Run, and the thread is joined before the descriptors close.
  ~SourceForwarder() {
    if (thread_.joinable()) {
      char b = 0;
      EXPECT_EQ(write(stop_[1], &b, 1), 1);
      thread_.join();
    }
    // Only descriptors actually opened are closed.
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  uint16_t port() const { return port_; }

 private:
  // Bound to `source` before connecting, so the server sees the connection come from there.
  int Dial() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source_.c_str(), &from.sin_addr);
    inet_pton(AF_INET, target_.c_str(), &to.sin_addr);
    to.sin_port = htons(target_port_);
    // Returns -1 when either the bind or the connect fails.
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // One connection at a time: all the tests need.
  void Run() {
    // Waits for a byte on the stop pipe or a new connection; a poll error or the stop byte ends
    // the thread.
    for (;;) {
      pollfd p[2] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || (p[0].revents & POLLIN) != 0) return;
      int in = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is skipped.
      if (in < 0) continue;
      // When Dial fails, the accepted connection is just closed.
      int out = Dial();
      // Pump returns false only when the stop came, and then the thread ends.
      if (out >= 0 && !Pump(in, out)) {
        close(in);
        close(out);
        return;
      }
      close(in);
      if (out >= 0) close(out);
    }
  }

  // Copies both ways until one side closes (true) or the forwarder stops (false).
  bool Pump(int a, int b) {
    // Bytes are copied through a 16 KiB buffer.
    char buffer[16384];
    for (;;) {
      pollfd p[3] = {{stop_[0], POLLIN, 0}, {a, POLLIN, 0}, {b, POLLIN, 0}};
      // A poll error ends this connection, and Run goes on to the next one.
      if (poll(p, 3, -1) < 0) return true;
      // The stop byte is checked first and makes Pump return false.
      if ((p[0].revents & POLLIN) != 0) return false;
      for (int i : {1, 2}) {
        if (p[i].revents == 0) continue;
        ssize_t n = read(p[i].fd, buffer, sizeof buffer);
        // Zero from read is the side's close, and an error ends the connection too.
        if (n <= 0) return true;
        // The data goes to the other side; a short or failed send ends the connection.
        if (send(i == 1 ? b : a, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return true;
      }
    }
  }

  std::string source_, target_;
  uint16_t target_port_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// The event log's entries of failed logons.
std::vector<EventEntry> FailedLogons(const Machine& machine) {
  // Only entries from the MSGINA source count.
  std::vector<EventEntry> out;
  for (EventEntry& e : FileEventLog::ReadAll(machine)) {
    if (e.source == "MSGINA") out.push_back(std::move(e));
  }
  return out;
}

TEST_F(LogonDialogTest, FailuresPaceTheNextTryOfTheirAddressAndAreLoggedAsEvents) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string refused = "logon of alice refused";
  std::string error;
  // Five refusals of alice from 127.0.0.1.
  ASSERT_NO_FATAL_FAILURE(FailFiveTimes(refused));

  // The sixth try from that address waits; bob's right password from another address does not.
  const auto sixth_started = std::chrono::steady_clock::now();
  // The sixth try, timed from its connect.
  testing::RdpTestClient sixth(ClientOptions("alice", "guess-7"));
  ASSERT_TRUE(sixth.Connect(20s, &error)) << error;
  // bob's connection goes through 127.0.0.2.
  SourceForwarder other("127.0.0.2", machine_->address(), 3389);
  ASSERT_NE(other.port(), 0);
  testing::RdpClientOptions bob_options = ClientOptions("bob", "bobs");
  // The client connects to the forwarder, not to the machine.
  bob_options.host = "127.0.0.1";
  bob_options.port = other.port();
  testing::RdpTestClient bob(bob_options);
  ASSERT_TRUE(bob.Connect(20s, &error)) << error;
  std::optional<SessionInfo> bobs;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const SessionInfo& s : SessionTable(*machine_).List())
          if (s.user == "bob" && s.state == ConnectState::kActive) bobs = s;
        return bobs.has_value();
      },
      20s))
      << Log();
  EXPECT_EQ(bobs->client_address, "127.0.0.2");
  // At bob's logon the sixth try has still not been refused.
  EXPECT_EQ(Count(Log(), refused), 5u) << "the sixth try did not wait for bob's logon\n" << Log();
  // Then it is, within 40 s.
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), refused) == 6u; }, 40s)) << Log();
  // Not before 9 s from its connect.
  EXPECT_GE(std::chrono::steady_clock::now() - sixth_started, 9s) << Log();

  // One entry per failure, with the user, the address and why; never the password.
  std::vector<EventEntry> events = FailedLogons(*machine_);
  // One event per refusal.
  ASSERT_EQ(events.size(), Count(Log(), refused));
  for (const EventEntry& e : events) {
    EXPECT_EQ(e.type, EventType::kWarning);
    // Four strings: the user at index 0, the address at index 2, and a reason at index 3 that is
    // not empty.
    ASSERT_EQ(e.strings.size(), 4u) << e.Text();
    EXPECT_EQ(e.strings[0], "alice");
    EXPECT_EQ(e.strings[2], "127.0.0.1");
    EXPECT_FALSE(e.strings[3].empty());
    EXPECT_EQ(e.Text().find("guess-7"), std::string::npos) << e.Text();
  }
  EXPECT_EQ(Log().find("guess-7"), std::string::npos) << "a password reached the log";
}

// Five guessers at the address the users share, their tries queued by the pace: another user
// from that address, and the guessed user from an address of her own, log on without waiting.
TEST_F(LogonDialogTest, AGuesserAtASharedAddressHoldsUpNoOtherLogon) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string refused = "logon of alice refused";
  std::string error;
  // Five refusals first, so the next tries from that address are paced.
  ASSERT_NO_FATAL_FAILURE(FailFiveTimes(refused));
  std::vector<std::unique_ptr<testing::RdpTestClient>> guessers;
  // Five more guesses, each logged as waiting.
  for (int i = 0; i < 5; ++i) {
    guessers.push_back(std::make_unique<testing::RdpTestClient>(ClientOptions("alice", "guess-7")));
    ASSERT_TRUE(guessers.back()->Connect(20s, &error)) << error;
  }
  // Each guesser's wait is logged once.
  ASSERT_TRUE(
      WaitUntil([&] { return Count(Log(), "logon of alice from 127.0.0.1 waits") == 5; }, 20s))
      << Log();

  struct Case {
    const char* user;
    const char* password;
    const char* source;  // nullptr: the guessers' own address
  };
  // bob connects from the guessers' own address, alice from another one.
  const Case cases[] = {{"bob", "bobs", nullptr}, {"alice", "secret", "127.0.0.3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::optional<SourceForwarder> forwarder;
    testing::RdpClientOptions o = ClientOptions(c.user, c.password);
    if (c.source != nullptr) {
      forwarder.emplace(c.source, machine_->address(), 3389);
      ASSERT_NE(forwarder->port(), 0);
      o.host = "127.0.0.1";
      o.port = forwarder->port();
    }
    // The address the server should see for this client.
    const std::string address = c.source != nullptr ? c.source : "127.0.0.1";
    const auto start = std::chrono::steady_clock::now();
    testing::RdpTestClient client(o);
    ASSERT_TRUE(client.Connect(30s, &error)) << error;
    // A session of this user, from this address, active; the 70 s wait only bounds the loop, while
    // the 10 s check below is the actual limit.
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const SessionInfo& s : SessionTable(*machine_).List())
            if (s.user == c.user && s.client_address == address && s.state == ConnectState::kActive)
              return true;
          return false;
        },
        70s))
        << Log();
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("logon of %s from %s while 5 guess alice from 127.0.0.1: %.1f s\n", c.user,
                address.c_str(), std::chrono::duration<double>(took).count());
    // The logon itself must not be logged as waiting.
    EXPECT_EQ(Log().find(std::string("logon of ") + c.user + " from " + address + " waits"),
              std::string::npos)
        << Log();
    // The pacing's wait would run well past 10 s.
    EXPECT_LT(took, 10s) << "the pace's wait";
  }
}

}  // namespace
}  // namespace kavu::platform
