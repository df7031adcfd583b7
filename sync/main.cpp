// calvot: the configuration synchronisation service ConfigSync. Run by the service manager, or
// in the foreground with --run [--timer-ms N] until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/stop_signals.h"
#include "platform/services/service_manager.h"
#include "platform/services/service_program.h"
#include "sync/calvot_program.h"

using namespace kavu;
using namespace kavu::sync;

namespace {

int RunInForeground(int argc, char** argv) {
  std::chrono::milliseconds interval = Timer2IntervalFromEnvironment();
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--timer-ms") != 0) {
      std::fprintf(stderr, "calvot: unknown option %s\n", argv[i]);
      return 2;
    }
    interval = std::chrono::milliseconds(std::atoll(argv[i + 1]));
  }
  std::string error;
  auto machine = platform::Machine::FromEnvironment(&error);
  // As under the service manager, the store and the log are found from the system directory.
  if (machine && chdir(machine->SystemDirectory().c_str()) != 0) {
    std::fprintf(stderr, "calvot: cannot enter the system directory\n");
    return 1;
  }
  std::unique_ptr<CalvotProgram> program = CalvotProgram::Build(&error);
  if (!program) {
    std::fprintf(stderr, "calvot: %s\n", error.c_str());
    return 1;
  }
  platform::StopSignals stop_signals;
  // The stop signals wait, blocked, for the loop below; a pass looks for one pending.
  program->SetStopCheck([] {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
  });
  program->ServiceStart();
  std::printf("running, timer %lld ms\n", static_cast<long long>(interval.count()));
  std::fflush(stdout);
  // The timer is measured from the end of the previous event, as the service's is.
  while (!stop_signals.WaitFor(interval)) program->sync().Timer2Timer();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--run") == 0) return RunInForeground(argc, argv);

  static std::unique_ptr<CalvotProgram> program;
  platform::ServiceDefinition def;
  def.name = kServiceName;
  def.display_name = kServiceDisplayName;
  def.dependencies = {kDependency};
  def.before_install = [] {
    auto machine = platform::Machine::FromEnvironment();
    return machine && !platform::ServiceManager(*machine).Config(kServiceName).has_value();
  };
  def.on_start = [] {
    std::string error;
    program = CalvotProgram::Build(&error);
    if (!program) {
      std::fprintf(stderr, "calvot: %s\n", error.c_str());
      return false;
    }
    program->ServiceStart();
    return true;
  };
  def.on_execute = [](platform::ServiceContext& ctx) {
    program->SetStopCheck([&ctx] { return ctx.StopRequested(); });
    ctx.EnableMainThreadTimer(Timer2IntervalFromEnvironment(),
                              [] { program->sync().Timer2Timer(); });
    while (!ctx.WaitForStop(std::chrono::milliseconds(500))) {
    }
    ctx.DisableMainThreadTimer();
  };
  return platform::RunServiceProgram(argc, argv, def);
}
