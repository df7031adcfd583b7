// A service program for the tests. Its service name is its file name, so that a test can copy
// it under several names; it writes what happens to it into <root>/test-service.log.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/text.h"
#include "platform/services/service_manager.h"
#include "platform/services/service_program.h"

namespace {

namespace fs = std::filesystem;
using kavu::platform::Machine;

// Opens the log anew for each line with O_APPEND, so several service processes can share it; with
// no machine in the environment or no open file the line is dropped.
void Note(const std::string& line) {
  std::optional<Machine> machine = Machine::FromEnvironment();
  if (!machine) return;
  std::string text = line + "\n";
  int fd = open((machine->root() / "test-service.log").c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  kavu::platform::ServiceDefinition def;
  // The name is the executable's own file name, so each copy runs as the service it was copied as.
  def.name = fs::read_symlink("/proc/self/exe").filename().string();
  def.display_name = "Test service " + def.name;
  if (const char* depends = std::getenv("KAVU_TEST_DEPENDS")) {
    // Empty entries are dropped: "a,,b" gives a and b.
    for (const std::string& d : kavu::platform::Split(depends, ',')) {
      if (!d.empty()) def.dependencies.push_back(d);
    }
  }
  // Any value, even an empty one, makes the service demand-start.
  def.auto_start = std::getenv("KAVU_TEST_DEMAND") == nullptr;
  def.wait_hint_ms = 100;
  def.before_install = [&] {
    std::optional<Machine> machine = Machine::FromEnvironment();
    kavu::platform::ServiceStatus status;
    return machine && kavu::platform::ServiceManager(*machine).Query(def.name, &status) ==
                          kavu::platform::ScResult::kDoesNotExist;
  };
  def.on_start = [&] {
    const char* root = std::getenv("KAVU_ROOT");
    Note("start " + def.name + " cwd=" + fs::current_path().string() +
         " root=" + (root ? root : ""));
    return !fs::exists(def.name + ".fail");  // relative: the service runs in system32
  };
  std::atomic<bool> ticked = false;
  def.on_execute = [&](kavu::platform::ServiceContext& ctx) {
    if (fs::exists(def.name + ".pipe")) {
      // Writes into a pipe whose reader has gone.
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) == 0) {
        close(fds[0]);
        // The write counts as refused only when it fails with EPIPE.
        bool refused = write(fds[1], "x", 1) < 0 && errno == EPIPE;
        close(fds[1]);
        Note("pipe " + def.name + (refused ? " EPIPE" : " written"));
      }
    }
    ctx.EnableMainThreadTimer(std::chrono::milliseconds(10), [&] {
      // Only the first tick is logged; gettid() equals getpid() only on the main thread.
      if (!ticked.exchange(true)) {
        Note("tick " + def.name + (gettid() == getpid() ? " main" : " other"));
      }
    });
    while (!ctx.WaitForStop(std::chrono::milliseconds(50))) {
    }
  };
  def.on_stop = [&] { Note("stop " + def.name); };
  return kavu::platform::RunServiceProgram(argc, argv, def);
}
