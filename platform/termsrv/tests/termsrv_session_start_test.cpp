// A session's start runs while its client is already activated: the client gets the desktop's
// pixels once it is up, a start that outlasts the logon deadline does not hold the connection
// past it, and a client that leaves meanwhile leaves nothing of its session behind.
// The server runs in the test's process with desktops held at a gate and a logon host that is
// only a coloured window on the Winlogon desktop.
#include <freerdp/error.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/sessions/session_table.h"
#include "platform/termsrv/desktop_starter.h"
#include "platform/termsrv/terminal_server.h"
#include "tests/support/child_process.h"
#include "tests/support/rdp_test_client.h"
#include "tests/support/terminal_server_fixture.h"

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

constexpr uint32_t kOrange = 0xFF8000;

// Holds every desktop start until it is opened.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitForWaiting(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// A logon host that draws an orange window on the Winlogon desktop and reports nothing.
class ColorWindowLogon final : public SessionLogon {
 public:
  struct Host final : LogonHost {
    Host(ColorWindowLogon* owner, const LogonHostLaunch& launch)
        : owner(owner),
          window({testing::ProgramPath("kavu-test-color-window").string(), "40", "40", "120", "80",
                  "FF8000"},
                 {"DISPLAY=" + launch.winlogon_display,
                  "XAUTHORITY=" + launch.winlogon_authority.string()}) {
      ++owner->live;
    }
    ~Host() override { --owner->live; }
    pid_t pid() const override { return window.pid(); }
    ColorWindowLogon* owner;
    testing::ChildProcess window;
  };
  std::unique_ptr<LogonHost> Start(const LogonHostLaunch& launch, ClientInfo& client,
                                   LogonHostEvents*, std::string*) override {
    client.WipePassword();
    return std::make_unique<Host>(this, launch);
  }
  std::atomic<int> live = 0;
};

class SessionStartTest : public testing::TerminalServerFixture {
 protected:
  // Lines of what the sessions hold outside the server: processes, displays, folders.
  std::vector<std::string> Held() const {
    std::ifstream in(SessionResources(*machine_).File());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(SessionStartTest, AClientIsServedWhileItsDesktopsStartAndLeavesNothingWhenItGoes) {
  auto resources = std::make_shared<SessionResources>(*machine_);
  const DesktopStarter displays = XDisplayDesktops(resources);
  auto gate = std::make_shared<Gate>();
  std::mutex gate_mutex;
  DesktopStarter gated = [&](DesktopSize size, DesktopRole role, std::string* error) {
    std::shared_ptr<Gate> g;
    {
      std::lock_guard<std::mutex> lock(gate_mutex);
      g = gate;
    }
    g->Pass();
    return displays(size, role, error);
  };
  ColorWindowLogon logon;
  std::mutex log_mutex;
  std::string log;
  TermsrvConfig config;
  config.port = 0;
  config.logon_timeout = 8s;
  TerminalServer server(*machine_, config, logon, gated, [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log += line + "\n";
  });
  // Whatever fails, the held starts go on before the server stops.
  struct OpenAtEnd {
    std::function<void()> open;
    ~OpenAtEnd() { open(); }
  } open_at_end{[&] {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate->Open();
  }};
  std::string error;
  ASSERT_TRUE(server.Start(machine_->address(), &error)) << error;
  auto Log = [&] {
    std::lock_guard<std::mutex> lock(log_mutex);
    return log;
  };

  enum class Then {
    kStays,    // the desktops come up at once and the client sees them
    kLeaves,   // the client goes while its session's desktops are held
    kOutlasts  // the desktops are held past the client's logon deadline
  };
  struct Case {
    const char* what;
    Then then;
  };
  const Case cases[] = {
      {"a client that stays", Then::kStays},
      {"a client that leaves", Then::kLeaves},
      {"a start that outlasts the logon deadline", Then::kOutlasts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(gate_mutex);
      gate = std::make_shared<Gate>();
    }
    std::shared_ptr<Gate> held = gate;
    testing::RdpClientOptions o = Client("");
    o.port = server.port();
    o.remote_fx = false;  // planar frames are exact
    testing::RdpTestClient client(o);
    // Activated while its session's desktop (the Winlogon one alone: the client names no user
    // whose password checks) waits at the gate.
    ASSERT_TRUE(client.Connect(20s, &error)) << error << "\n" << Log();
    EXPECT_TRUE(held->WaitForWaiting(1, 10s)) << "the Winlogon desktop starts";
    EXPECT_EQ(client.frames(), 0u) << "no frame before there is a desktop";
    // Input with nowhere to go yet is dropped.
    client.Click(60, 60);
    client.SendKey(0x1E, true);
    client.SendKey(0x1E, false);
    if (c.then == Then::kLeaves) {
      client.Disconnect();
      // The server notices the client's close meanwhile.
      std::this_thread::sleep_for(500ms);
    }
    if (c.then == Then::kOutlasts) {
      // The connection's own loop runs meanwhile: it closes at the deadline and says why.
      EXPECT_TRUE(client.WaitForEnd(config.logon_timeout + 10s)) << Log();
      EXPECT_EQ(client.error_info(), static_cast<uint32_t>(ERRINFO_LOGON_TIMEOUT)) << Log();
      EXPECT_TRUE(held->WaitForWaiting(1, 0s)) << "the desktop is still held";
    }
    held->Open();
    if (c.then == Then::kStays) {
      EXPECT_TRUE(client.WaitForPixel(80, 80, kOrange, 30s))
          << "the desktop never came: " << client.frames() << " frames, " << std::hex
          << client.Pixel(80, 80).value_or(0) << std::dec << " at 80,80\n"
          << Log();
      EXPECT_EQ(client.error_info(), 0u);
      client.Disconnect();
    }
    // Not logged on, the session ends with its client: its host, desktops, folders and row go.
    EXPECT_TRUE(WaitUntil(
        [&] { return logon.live == 0 && Held().empty() && SessionTable(*machine_).List().empty(); },
        30s))
        << logon.live << " hosts, " << Held().size() << " held\n"
        << Log();
  }
}

}  // namespace
}  // namespace kavu::platform
