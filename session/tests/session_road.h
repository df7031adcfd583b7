#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "shared/seamless_protocol.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/rdp_test_client.h"
#include "tests/support/temp_machine.h"

namespace kavu::session {

// A terminal server on an emulated machine with the user alice (password "secret"), reached by
// the RDP test client: the road on which the session programs run. Skips without Xvfb and
// openbox, which the sessions' desktops need.
class SessionRoadTest : public ::testing::Test {
 protected:
  static constexpr char kUser[] = "alice";
  static constexpr char kPassword[] = "secret";

  void SetUp() override;
  void TearDown() override;

  // A client of alice whose session runs `shell`, joined to the seamless channel when asked;
  // returns once the session is active.
  std::unique_ptr<testing::RdpTestClient> Connect(const std::string& shell, bool seamless);
  // DISPLAY of the session's Default desktop, once the terminal server has recorded it.
  std::string SessionDisplay(uint32_t id);
  // The Xauthority file of that desktop's user.
  std::filesystem::path SessionAuthority(uint32_t id);
  // The environment of a program of session `id`, as the session's own programs have it.
  std::vector<std::string> SessionEnvironment(uint32_t id);
  bool SessionExists(uint32_t id) const;
  // Makes Winlogon load the logon library (which starts Lurra in the session), and has Lurra
  // leave the programs `ignored` (program names such as SLEEP.EXE) out of the user's.
  void UseLogonLibrary(const std::vector<std::string>& ignored = {});
  // The processes of session 1 running `program` (a program name such as LURRA-TEST-APP.EXE).
  std::vector<pid_t> Running(const std::string& program) const;

  // The machine's OS version, set before SetUp ("5.1" turns the Windows XP paths on).
  std::string os_version_ = "5.2";
  testing::TempDir dir_;
  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<testing::MachineReaper> reaper_;
  std::unique_ptr<testing::ChildProcess> server_;
};

// A program of the session started with a descriptor 3 of the test's choice, stopped by its pid
// when it goes.
class SessionChild {
 public:
  // Its output goes to `output` when given.
  SessionChild(std::vector<std::string> argv, std::vector<std::string> env, int pass_fd = -1,
               std::filesystem::path output = {});
  ~SessionChild();
  pid_t pid() const { return pid_; }
  bool running() const;

 private:
  pid_t pid_ = -1;
};

// The session's side of the reports, as the client reads them.
class ReportStream {
 public:
  explicit ReportStream(testing::RdpTestClient& client) : client_(client) {}

  // The next report; nullopt when none came within `limit` or it does not parse.
  std::optional<seamless::Report> Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<std::string> m = client_.Receive("SEAMLES", limit);
    if (!m) return std::nullopt;
    log_ += Printable(*m) + "\n";
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(m->data()), m->size());
    std::optional<seamless::Report> r = seamless::ParseReport(seamless::RebuildReportText(bytes));
    EXPECT_TRUE(r) << "a report the client cannot read: " << Printable(*m);
    return r;
  }

  // Reads until a report satisfies `want`; nullopt when none did within `limit`.
  std::optional<seamless::Report> WaitFor(
      const std::function<bool(const seamless::Report&)>& want,
      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::optional<seamless::Report> r =
          Next(std::chrono::duration_cast<std::chrono::milliseconds>(
              end - std::chrono::steady_clock::now()));
      if (r && want(*r)) return r;
    }
    return std::nullopt;
  }

  void Command(const std::string& text) {
    std::vector<uint8_t> units = seamless::EncodeCommand(text);
    ASSERT_TRUE(client_.Send("SEAMLES", std::string(units.begin(), units.end())));
  }

  const std::string& log() const { return log_; }

 private:
  static std::string Printable(const std::string& m) {
    std::string out = m.substr(0, 120);
    for (char& c : out) {
      if (c == '\x1B') c = '|';
    }
    return out;
  }

  testing::RdpTestClient& client_;
  std::string log_;
};

inline auto Kind(seamless::ReportKind kind, const std::string& window = "") {
  return [=](const seamless::Report& r) {
    return r.kind == kind && (window.empty() || r.window == window);
  };
}

}  // namespace kavu::session
