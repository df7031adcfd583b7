#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/perfdata/proc_processes.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/rdp_test_client.h"
#include "tests/support/temp_machine.h"
#include "tests/support/terminal_server.h"

namespace kavu::testing {

// A server machine on an address of this test process's own, with the user alice ("secret"),
// whose kavu-termsrv runs in the foreground on port 3389 once StartServer() returns. Every
// process of the machine is killed when the test ends.
class TerminalServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MachineConfig config;
    config.name = "TS1";
    const int pid = static_cast<int>(getpid());
    config.address =
        "127.91." + std::to_string(pid % 250) + "." + std::to_string(1 + pid / 250 % 250);
    machine_ = std::make_unique<platform::Machine>(MachineIn(dir_, config));
    reaper_ = std::make_unique<MachineReaper>(*machine_);
    ASSERT_TRUE(platform::AccountStore(*machine_, 1000).AddUser("alice", "secret"));
  }

  // With `output` the server's stdout and stderr are appended to that file; `environment`
  // adds entries to the server's environment.
  void StartServer(const std::string& output = "", const std::vector<std::string>& options = {},
                   const std::vector<std::string>& environment = {}) {
    StartTerminalServer(*machine_, &server_, output, options, environment);
  }

  // alice's client of the server, starting `shell` in its session.
  RdpClientOptions Client(const std::string& shell) const {
    RdpClientOptions o;
    o.host = machine_->address();
    o.user = "alice";
    o.password = "secret";
    o.shell = shell;
    o.width = 640;
    o.height = 480;
    return o;
  }

  std::optional<platform::SessionInfo> Session(uint32_t id) const {
    return platform::SessionTable(*machine_).Find(id);
  }

  // The display of session `id`'s Default desktop, where its user's programs draw; empty
  // when the terminal server has not recorded it within `limit`.
  std::string SessionDisplay(uint32_t id, std::chrono::milliseconds limit) const {
    std::string display;
    WaitUntil(
        [&] {
          display = platform::SessionDesktopDisplay(*machine_, id, "Default");
          return !display.empty();
        },
        limit);
    return display;
  }

  TempDir dir_;
  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<MachineReaper> reaper_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace kavu::testing
