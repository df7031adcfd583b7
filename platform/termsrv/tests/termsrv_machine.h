#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/machine/machine.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/temp_machine.h"
#include "tests/support/terminal_server.h"

namespace kavu::platform {

// The window the session's program shows: where, how big and which colour.
constexpr int kWinX = 120, kWinY = 80, kWinW = 200, kWinH = 150;
constexpr uint32_t kOrange = 0xFF8000;

// With `ignore_term` the window stays through SIGTERM.
inline std::string ColorWindowLine(uint32_t rgb = kOrange, bool ignore_term = false) {
  char colour[8];
  std::snprintf(colour, sizeof colour, "%06X", rgb);
  return testing::ProgramPath("kavu-test-color-window").string() + " " + std::to_string(kWinX) +
         " " + std::to_string(kWinY) + " " + std::to_string(kWinW) + " " + std::to_string(kWinH) +
         " " + colour + (ignore_term ? " ignore-term" : "");
}

// The server machine TS1 of a terminal server test, on an address of its own, whose processes
// are reaped when it goes; with kavu-sc and the server's log at hand.
class TermsrvMachine {
 protected:
  using User = std::pair<std::string, std::string>;  // name, password

  void MakeMachine(const std::vector<User>& users) {
    MachineConfig config;
    config.name = "TS1";
    config.address = testing::UniqueServerAddress();
    machine_ = std::make_unique<Machine>(testing::MachineIn(dir_, config));
    reaper_ = std::make_unique<testing::MachineReaper>(*machine_);
    AccountStore accounts(*machine_, 1000);
    for (const auto& [name, password] : users) ASSERT_TRUE(accounts.AddUser(name, password));
  }

  testing::RunResult Sc(std::vector<std::string> args) {
    args.insert(args.begin(),
                {testing::ProgramPath("kavu-sc").string(), "--root", machine_->root().string()});
    return testing::RunProgram(args, {machine_->RootEnvironmentEntry()}, std::chrono::seconds(40));
  }

  std::string Log() const {
    return testing::ReadFileText(machine_->root() / "services" / "termservice.out");
  }

  bool SessionState(uint32_t id, ConnectState state) const {
    std::optional<SessionInfo> s = SessionTable(*machine_).Find(id);
    return s && s->state == state;
  }

  // The session's first program: the one process of the session running the colour window.
  pid_t SessionProgram(uint32_t id) const {
    for (pid_t pid : SessionProcesses(*machine_, id)) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
          testing::ProgramPath("kavu-test-color-window"))
        return pid;
    }
    return -1;
  }

  testing::TempDir dir_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<testing::MachineReaper> reaper_;
};

}  // namespace kavu::platform
