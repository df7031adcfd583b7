// The control on its libfreerdp2 backend against real servers: kavu-termsrv on an emulated
// machine, and FreeRDP's own shadow server on an Xvfb of the test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/accounts/account_store.h"
#include "platform/desktop/child_process.h"
#include "platform/desktop/x_display.h"
#include "platform/rdp/disconnect_reason.h"
#include "platform/rdp/rdp_control.h"
#include "platform/rdp/tests/pump_until.h"
#include "platform/sessions/session_processes.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/temp_machine.h"
#include "tests/support/terminal_server.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramPath;
using testing::PumpUntil;

// Position, size and colour of the test window in desktop pixels. ColorWindowLine passes the same
// numbers to kavu-test-color-window, so probes at the window's centre and just outside it read
// known pixels.
constexpr int kWinX = 120, kWinY = 80, kWinW = 200, kWinH = 150;
constexpr uint32_t kOrange = 0xFF8000;
// The one static channel each test opens. Recorder keeps only messages on it, and EchoLine names
// it to the echo program.
constexpr char kChannel[] = "SEAMLES";

// Compares the blue, green and red bytes of two 0xRRGGBB values, each within tolerance, and
// ignores the top byte. Example: 0xFF8000 against 0xF0900A differs by 15, 16 and 10, so Near(...,
// 24) holds.
bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

// What the control reported, in order.
struct Recorder {
  // The handlers capture this, so the recorder must outlive every delivery; each test declares it
  // right after its control.
  explicit Recorder(IRdpControl& control) {
    control.on_connected = [this] {
      connected = true;
      order.push_back("connected");
    };
    control.on_login_complete = [this] { order.push_back("logged on"); };
    control.on_disconnected = [this](int reason) {
      reasons.push_back(reason);
      order.push_back("disconnected");
    };
    control.on_channel_received = [this](const std::string& ch, const std::string& m) {
      if (ch == kChannel) messages.push_back(m);
    };
  }
  bool connected = false;
  std::vector<int> reasons;
  std::vector<std::string> messages;
  std::vector<std::string> order;
};

class RdpControlRoadTest : public ::testing::Test {
 protected:
  // OffscreenApp runs before any control exists. The account alice with password secret made here
  // is the one Configure logs on with.
  void SetUp() override {
    testing::OffscreenApp();
    MachineConfig config;
    config.name = "TS1";
    config.address = testing::UniqueServerAddress();
    machine_ = std::make_unique<Machine>(testing::MachineIn(dir_, config));
    reaper_ = std::make_unique<testing::MachineReaper>(*machine_);
    AccountStore accounts(*machine_, 1000);
    ASSERT_TRUE(accounts.AddUser("alice", "secret"));
  }

  // Destroys in reverse order of creation: the server started by StartServer goes before the
  // reaper made in SetUp.
  void TearDown() override {
    server_.reset();
    reaper_.reset();
  }

  void StartServer() { testing::StartTerminalServer(*machine_, &server_); }

  // A 640 by 480 desktop is what the pixel probes and the width check rely on. The certificate
  // store lies inside the test's temp directory, so no target is known unless a test writes the
  // file itself. program is the command line the session starts.
  void Configure(IRdpControl& control, const std::string& program) {
    RdpSettings& s = control.settings();
    s.server = machine_->address();
    s.user_name = "alice";
    s.clear_text_password = "secret";
    s.start_program = program;
    s.desktop_width = 640;
    s.desktop_height = 480;
    s.certificate_store = dir_.path() / "certs";
    control.CreateVirtualChannels(kChannel);
  }

  std::string ColorWindowLine() const {
    return ProgramPath("kavu-test-color-window").string() + " " + std::to_string(kWinX) + " " +
           std::to_string(kWinY) + " " + std::to_string(kWinW) + " " + std::to_string(kWinH) +
           " FF8000";
  }
  std::string EchoLine() const {
    return ProgramPath("kavu-test-channel-peer").string() + " echo " + kChannel;
  }

  // Matches each session process by the executable its /proc/<pid>/exe link points to. Returns -1
  // while the program has not started, which the waiting conditions treat as not yet done.
  pid_t SessionProgram(const fs::path& exe) const {
    for (pid_t pid : SessionProcesses(*machine_, 1)) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) return pid;
    }
    return -1;
  }

  testing::TempDir dir_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<testing::MachineReaper> reaper_;
  std::unique_ptr<testing::ChildProcess> server_;
};

TEST_F(RdpControlRoadTest, ConnectsDrawsCarriesTheChannelBothWaysAndReportsALogOff) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  IRdpControl control;
  Recorder seen(control);
  Configure(control, EchoLine());
  ASSERT_TRUE(control.Connect());
  // Stops on either outcome, so a failed connect ends the wait at once and prints its reason
  // instead of timing out.
  ASSERT_TRUE(PumpUntil([&] { return seen.connected || !seen.reasons.empty(); }, 20s));
  ASSERT_TRUE(seen.connected) << "reason " << seen.reasons.front();

  // The echo program of the session sends every message back, whole.
  pid_t echo = -1;
  // The assignment inside the condition keeps the pid for the SIGTERM sent at the end.
  ASSERT_TRUE(PumpUntil(
      [&] { return (echo = SessionProgram(ProgramPath("kavu-test-channel-peer"))) > 0; }, 20s));
  // Until the program has opened its end, a message may find no one: ping until one returns.
  auto last_ping = std::chrono::steady_clock::now() - 1s;
  // Pings at most every 300 ms until anything comes back. last_ping starts a second in the past,
  // so the first pass sends at once.
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (std::chrono::steady_clock::now() - last_ping > 300ms) {
          control.SendOnVirtualChannel(kChannel, "ping");
          last_ping = std::chrono::steady_clock::now();
        }
        return !seen.messages.empty();
      },
      20s));
  // Pumps for a fixed 400 ms; the || true makes the assertion always hold. This lets replies to
  // the extra pings arrive before the list is cleared, so none is counted among the three messages
  // below.
  ASSERT_TRUE(PumpUntil([] { return false; }, 400ms) || true);  // late pings come back
  seen.messages.clear();
  // One short and two long messages. Comparing the whole vector checks both that each came back
  // whole and that their order was kept.
  const std::vector<std::string> sent = {"hello", std::string(1601, 'x'), std::string(40000, 'y')};
  for (const std::string& m : sent) ASSERT_TRUE(control.SendOnVirtualChannel(kChannel, m));
  ASSERT_TRUE(PumpUntil([&] { return seen.messages.size() >= sent.size(); }, 20s))
      << seen.messages.size() << " messages came back";
  EXPECT_EQ(seen.messages, sent);

  // The session's program ends: the server logs the session off and says so.
  kill(echo, SIGTERM);
  ASSERT_TRUE(PumpUntil([&] { return !seen.reasons.empty(); }, 20s));
  EXPECT_EQ(seen.reasons, std::vector<int>{reason::kRemoteByUser});
  // The server told the client once that its user had logged on.
  EXPECT_EQ(seen.order, (std::vector<std::string>{"connected", "logged on", "disconnected"}));
}

TEST_F(RdpControlRoadTest, ShowsTheSessionsProgramAndADroppedConnectionGivesSocketClosed) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  IRdpControl control;
  Recorder seen(control);
  Configure(control, ColorWindowLine());
  ASSERT_TRUE(control.Connect());
  // The picture is null before the first frame. The alpha byte of QImage::pixel is masked off
  // before comparing.
  auto orange = [&] {
    const QImage& p = control.picture();
    return !p.isNull() &&
           Near(p.pixel(kWinX + kWinW / 2, kWinY + kWinH / 2) & 0xFFFFFF, kOrange, 24);
  };
  ASSERT_TRUE(PumpUntil(orange, 20s)) << "reasons " << seen.reasons.size();
  EXPECT_EQ(control.picture().width(), 640);
  // A point 10 pixels left of the window must be near black, so the orange belongs to the window
  // rather than the whole desktop.
  EXPECT_TRUE(Near(control.picture().pixel(kWinX - 10, kWinY + 10) & 0xFFFFFF, 0, 24));

  // The server vanishes without a word.
  kill(server_->pid(), SIGKILL);
  ASSERT_TRUE(PumpUntil([&] { return !seen.reasons.empty(); }, 20s));
  EXPECT_EQ(seen.reasons, std::vector<int>{reason::kSocketClosed});
}

TEST_F(RdpControlRoadTest, KeysAndMouseFromQtReachTheSessionsProgram) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  IRdpControl control;
  Recorder seen(control);
  Configure(control, ColorWindowLine());
  // Gives the widget the desktop's size, so centre serves both as the point where input is sent
  // and as the pixel that is probed.
  control.resize(640, 480);
  ASSERT_TRUE(control.Connect());
  const QPoint centre(kWinX + kWinW / 2, kWinY + kWinH / 2);
  auto shows = [&](uint32_t rgb) {
    // Builds a fresh condition per colour. control is captured by reference, centre and rgb by
    // value, so the condition stays valid after shows returns.
    return [&control, centre, rgb] {
      const QImage& p = control.picture();
      return !p.isNull() && Near(p.pixel(centre) & 0xFFFFFF, rgb, 24);
    };
  };
  ASSERT_TRUE(PumpUntil(shows(kOrange), 20s));
  // The events as the xcb platform makes them: the native scan code is the X key code.
  constexpr quint32 kXKeyA = 38;
  struct Case {
    const char* label;
    std::function<void()> input;
    uint32_t colour;
  };
  // Runs in order, and each step waits for its own colour, so every colour must differ from the
  // one shown before it.
  const Case cases[] = {
      {"key a",
       [&] {
         // Moves the pointer to the centre before the key press and release.
         QMouseEvent move(QEvent::MouseMove, centre, centre, Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
         QCoreApplication::sendEvent(&control, &move);
         QKeyEvent down(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, kXKeyA, kXKeyA, 0, "a");
         QKeyEvent up(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, kXKeyA, kXKeyA, 0, "a");
         QCoreApplication::sendEvent(&control, &down);
         QCoreApplication::sendEvent(&control, &up);
       },
       0x00FF00},
      {"left button",
       [&] {
         QMouseEvent down(QEvent::MouseButtonPress, centre, centre, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
         QMouseEvent up(QEvent::MouseButtonRelease, centre, centre, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
         QCoreApplication::sendEvent(&control, &down);
         QCoreApplication::sendEvent(&control, &up);
       },
       0x0000FF},
      {"wheel down",
       [&] {
         // An angleDelta of (0, -120) is one wheel notch toward the user, 120 being Qt's unit per
         // notch.
         QWheelEvent wheel(centre, centre, QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                           Qt::NoScrollPhase, false);
         QCoreApplication::sendEvent(&control, &wheel);
       },
       0xFF0000},
  };
  for (const Case& c : cases) {
    c.input();
    EXPECT_TRUE(PumpUntil(shows(c.colour), 10s)) << c.label;
  }
  // None of the input may have ended the session.
  EXPECT_TRUE(seen.reasons.empty());
}

TEST_F(RdpControlRoadTest, RefusedPortsAndClosedConnectionsHaveTheirCodes) {
  // A listener that takes each connection and closes it at once, as a relay endpoint does
  // with a target it refuses.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // a is zeroed, so sin_port stays 0 and bind takes any free port; getsockname below reads back
  // which one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, machine_->address().c_str(), &a.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int closing_port = ntohs(a.sin_port);
  std::atomic<bool> stop{false};
  // Polls in 50 ms slices so stop is noticed within that time. Each accepted connection is closed
  // as soon as it arrives.
  std::thread closer([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) close(accept(listener, nullptr, nullptr));
    }
  });

  struct Case {
    const char* label;
    int port;
    bool through_tunnel;
    int want;
  };
  // No server is started in this test, so nothing answers on 3389. A connection accepted and
  // closed at once gives the same code as a refused port when direct, and the relay-refused code
  // only when through_tunnel is set.
  const Case cases[] = {
      {"nothing listens", 3389, false, reason::kSocketConnectFailure},
      {"closed at once", closing_port, false, reason::kSocketConnectFailure},
      {"closed at once behind the tunnel", closing_port, true, reason::kRelayRefusedTarget},
  };
  for (const Case& c : cases) {
    IRdpControl control;
    Recorder seen(control);
    // An empty program: the connection never reaches a session in these cases.
    Configure(control, "");
    control.settings().rdp_port = c.port;
    control.settings().through_tunnel = c.through_tunnel;
    ASSERT_TRUE(control.Connect()) << c.label;
    ASSERT_TRUE(PumpUntil([&] { return !seen.reasons.empty(); }, 20s)) << c.label;
    EXPECT_FALSE(seen.connected) << c.label;
    // The disconnect must be the only event, with no connected or logged on before it.
    EXPECT_EQ(seen.order, std::vector<std::string>{"disconnected"}) << c.label;
    EXPECT_EQ(seen.reasons, std::vector<int>{c.want}) << c.label;
  }
  // The closer thread is joined before the listener is closed, so its poll never waits on a closed
  // descriptor.
  stop = true;
  closer.join();
  close(listener);
}

TEST_F(RdpControlRoadTest, AChangedCertificateIsAskedAboutAndANoEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The target is known with another certificate.
  fs::create_directories(dir_.path() / "certs");
  // The name is written in lower case while certificate_name is TS1, so the lookup depends on
  // names comparing without case.
  std::ofstream(dir_.path() / "certs" / "known_targets") << "ts1 00:11:22\n";
  // No comes first, then yes. The yes run is asked about 00:11:22 again, which shows the refusal
  // saved nothing; accepting is what makes the final connect quiet.
  for (bool answer : {false, true}) {
    IRdpControl control;
    Recorder seen(control);
    Configure(control, ColorWindowLine());
    control.settings().certificate_name = "TS1";
    std::vector<std::string> asked;
    // Answers synchronously. The question reports the target as certificate_name spells it and the
    // fingerprint kept in the file.
    control.on_certificate_changed = [&](const CertificateQuestion& q) {
      asked.push_back(q.target + " " + q.known_fingerprint);
      return answer;
    };
    ASSERT_TRUE(control.Connect());
    ASSERT_TRUE(PumpUntil([&] { return seen.connected || !seen.reasons.empty(); }, 20s));
    if (answer) {
      EXPECT_EQ(asked, std::vector<std::string>{"TS1 00:11:22"});
      EXPECT_TRUE(seen.connected);
      // After accepting, the session is ended from this side, which must report kLocal.
      control.Disconnect();
      ASSERT_TRUE(PumpUntil([&] { return !seen.reasons.empty(); }, 20s));
      EXPECT_EQ(seen.reasons, std::vector<int>{reason::kLocal});
    } else {
      EXPECT_EQ(asked, std::vector<std::string>{"TS1 00:11:22"});
      EXPECT_FALSE(seen.connected);
      // Refusing also reports kLocal, with no connected before it.
      EXPECT_EQ(seen.reasons, std::vector<int>{reason::kLocal});
    }
  }
  // Accepted once, it is the known one: no question the next time.
  IRdpControl control;
  Recorder seen(control);
  Configure(control, ColorWindowLine());
  // Lower case this time; the accepted certificate must still match.
  control.settings().certificate_name = "ts1";
  bool asked = false;
  // The assignment yields true, so a question would also be accepted; only asked tells whether one
  // came.
  control.on_certificate_changed = [&](const CertificateQuestion&) { return asked = true; };
  ASSERT_TRUE(control.Connect());
  ASSERT_TRUE(PumpUntil([&] { return seen.connected || !seen.reasons.empty(); }, 20s));
  EXPECT_TRUE(seen.connected);
  EXPECT_FALSE(asked);
}

TEST(RdpControlShadowTest, ConnectsToFreeRdpsShadowServerAndDrawsItsScreen) {
  // The test depends on FreeRDP's shadow server being installed and skips without it.
  if (FindProgram("freerdp-shadow-cli").empty()) GTEST_SKIP() << "freerdp-shadow-cli is missing";
  testing::OffscreenApp();
  DisplayOptions options;
  options.window_manager = false;
  options.width = 800;
  options.height = 600;
  std::unique_ptr<XDisplay> display;
  testing::StartTestDisplay(options, &display);
  // Without a display the test ends here, with no checks.
  if (display == nullptr) return;
  testing::TempDir home;
  // A window of a known colour on the shared screen.
  testing::ChildProcess window(
      {ProgramPath("kavu-test-color-window").string(), "100", "100", "300", "200", "00C0FF"},
      {"DISPLAY=" + display->name()});
  const std::string address = testing::UniqueServerAddress();
  // A port from 20000 to 39999 derived from the pid; pid 12345 gives 32345.
  const int port = 20000 + getpid() % 20000;
  // -auth turns off the shadow server's authentication, which is why this control sets no user or
  // password. Its HOME and working directory are the temp directory.
  testing::ChildProcess shadow(
      std::vector<std::string>{FindProgram("freerdp-shadow-cli").string(),
                               "/bind-address:" + address, "/port:" + std::to_string(port), "-auth",
                               "/sec:tls"},
      std::vector<std::string>{"DISPLAY=" + display->name(), "HOME=" + home.path().string()},
      home.path().string());
  // Connecting only once the port listens keeps the connect from racing the server's start.
  ASSERT_TRUE(testing::WaitUntilListening(address, port));

  IRdpControl control;
  Recorder seen(control);
  control.settings().server = address;
  control.settings().rdp_port = port;
  control.settings().desktop_width = 800;
  control.settings().desktop_height = 600;
  control.settings().certificate_store = home.path() / "certs";
  ASSERT_TRUE(control.Connect());
  // The width guard keeps the probe at (250, 200), the centre of the 300 by 200 window at (100,
  // 100), inside the picture.
  auto blue = [&] {
    const QImage& p = control.picture();
    return !p.isNull() && p.width() >= 400 && Near(p.pixel(250, 200) & 0xFFFFFF, 0x00C0FF, 24);
  };
  // Stops on either outcome, so an early disconnect is reported with its reason.
  ASSERT_TRUE(PumpUntil([&] { return blue() || !seen.reasons.empty(); }, 30s));
  ASSERT_TRUE(seen.reasons.empty()) << "reason " << seen.reasons.front();
  EXPECT_TRUE(seen.connected);
  EXPECT_TRUE(blue());
  control.Disconnect();
  ASSERT_TRUE(PumpUntil([&] { return !seen.reasons.empty(); }, 20s));
  EXPECT_EQ(seen.reasons, std::vector<int>{reason::kLocal});
}

}  // namespace
}  // namespace kavu::platform
