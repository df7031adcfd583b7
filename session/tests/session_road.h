#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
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

}  // namespace kavu::session
