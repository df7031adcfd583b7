// kavu-termsrv when a child of its own (the Winlogon host, an X server) ends by a signal: the
// server logs it and writes it to the event log as an error, and the crash gate of the tests
// fails a test for a crash signal but not for a kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "platform/base/child_wait.h"
#include "platform/eventlog/event_log.h"
#include "platform/termsrv/termsrv_config.h"
#include "tests/support/crash_gate.h"
#include "tests/support/terminal_server_fixture.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitUntil;

// The child of `parent` whose program is `name`; -1 when it has none.
pid_t ChildNamed(pid_t parent, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (long pid = 0; in >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string line;
      std::getline(comm, line);
      if (line == name) return static_cast<pid_t>(pid);
    }
  }
  return -1;
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

struct SignalCase {
  const char* child;
  int signal;
  bool crash;  // what the gate takes as a crash
};

class ChildSignalTest : public testing::TerminalServerFixture,
                        public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ChildSignalTest, IsLoggedAndWrittenToTheEventLogAndAGateFindingWhenACrash) {
  const SignalCase c = GetParam();
  const fs::path log = dir_.path() / "termsrv.log";
  ASSERT_NO_FATAL_FAILURE(StartServer(log.string()));
  // At the logon dialog: the Winlogon host on its desktop's X server.
  testing::RdpClientOptions o = Client("/bin/true");
  o.password = "wrong";
  testing::RdpTestClient client(o);
  std::string error;
  ASSERT_TRUE(client.Connect(30s, &error)) << error;
  pid_t child = -1;
  ASSERT_TRUE(WaitUntil([&] { return (child = ChildNamed(server_->pid(), c.child)) > 0; }, 20s))
      << "no " << c.child << " under the server";
  ASSERT_EQ(kill(child, c.signal), 0);

  const std::string line = ChildSignalLine(c.child, child, c.signal);
  EXPECT_TRUE(
      WaitUntil([&] { return testing::ReadFileText(log).find(line) != std::string::npos; }, 30s))
      << "no \"" << line << "\" in the server's log:\n"
      << testing::ReadFileText(log);
  const auto in_event_log = [&] {
    for (const EventEntry& e : FileEventLog::ReadAll(*machine_)) {
      if (e.source == kTermServiceName && e.type == EventType::kError &&
          e.Text().find(line) != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(in_event_log, 10s)) << "no event log error \"" << line << "\"";

  const std::vector<std::string> found = testing::TakeCrashFindings();
  if (c.crash) {
    EXPECT_TRUE(Contains(found, log.string() + ": ")) << "the server's log is not in the findings";
    EXPECT_TRUE(Contains(found, "application.log: ")) << "the event log is not in the findings";
    EXPECT_TRUE(Contains(found, line)) << "the gate did not find " << line;
  } else {
    EXPECT_FALSE(Contains(found, line)) << "the gate takes a kill for a crash";
  }
  client.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Children, ChildSignalTest,
                         ::testing::Values(SignalCase{"Xvfb", SIGSEGV, true},
                                           SignalCase{"kavu-winlogon", SIGSEGV, true},
                                           SignalCase{"kavu-winlogon", SIGABRT, true},
                                           SignalCase{"Xvfb", SIGKILL, false}),
                         [](const auto& info) {
                           std::string name = info.param.child;
                           std::erase(name, '-');
                           return name + "_" + sigabbrev_np(info.param.signal);
                         });

}  // namespace
}  // namespace kavu::platform
