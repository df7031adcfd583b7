// dronel: the load balancing service ServerLoad. Run by the service manager, or in the
// foreground with --run (options --address, --port, --pause-ms, --line-timeout-ms).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "loadbalancer/dronel_program.h"
#include "platform/base/number.h"
#include "platform/base/process_secrets.h"
#include "platform/base/stop_signals.h"
#include "platform/services/service_program.h"
#include "shared/services.h"

using namespace kavu;
using namespace kavu::loadbalancer;

namespace {

// Reads name and value pairs after --run; a trailing name with no value is ignored, as each step
// needs i + 1 < argc. Returns false, after printing why, at the first unknown name or bad value.
bool ParseForegroundOptions(int argc, char** argv, FarmServerOptions* options,
                            bool* address_given) {
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    try {
      if (name == "--address") {
        options->address = value;
        *address_given = true;
      } else if (name == "--port") {
        // A value that is no number or lies outside 1 to 65535 gives no port.
        std::optional<uint16_t> port = platform::ParseNumber<uint16_t>(value, 1, 65535);
        if (!port) {
          std::fprintf(stderr, "dronel: --port needs a port from 1 to 65535, not %s\n",
                       value.c_str());
          return false;
        }
        options->port = *port;
      } else if (name == "--pause-ms") {
        // std::stoll throws on text that is no number or is out of range; the catch below turns
        // that into the message.
        options->reply_pause = std::chrono::milliseconds(std::stoll(value));
      } else if (name == "--line-timeout-ms") {
        options->line_timeout = std::chrono::milliseconds(std::stoll(value));
      } else {
        std::fprintf(stderr, "dronel: unknown option %s\n", name.c_str());
        return false;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "dronel: %s needs a number, not %s\n", name.c_str(), value.c_str());
      return false;
    }
  }
  return true;
}

// Returns 2 for bad options, 1 when the system directory, the build or the listener fails, and 0
// after a stop signal.
int RunInForeground(int argc, char** argv) {
  FarmServerOptions options;
  options.port = kFarmCommandPort;
  bool address_given = false;
  if (!ParseForegroundOptions(argc, argv, &options, &address_given)) return 2;
  std::string error;
  // As under the service manager, the store and the log are found from the system directory.
  auto machine = platform::Machine::FromEnvironment(&error);
  if (!machine || chdir(machine->SystemDirectory().c_str()) != 0) {
    std::fprintf(stderr, "dronel: cannot enter the system directory %s\n", error.c_str());
    return 1;
  }
  DronelProgram program;
  if (!program.Build(options, address_given, &error)) {
    std::fprintf(stderr, "dronel: %s\n", error.c_str());
    return 1;
  }
  platform::StopSignals stop_signals;
  program.service()->ServiceStart();
  if (!program.service()->OpenListener(&error)) {
    program.ReportFailure(error);
    return 1;
  }
  // The port is read back from the service rather than from the options.
  std::printf("listening %s:%u\n", program.service()->options().address.c_str(),
              program.service()->port());
  std::fflush(stdout);
  // Blocks the main thread until a stop signal arrives; the service is then stopped before exit.
  stop_signals.Wait();
  program.service()->ServiceStop();
  return 0;
}

}  // namespace

// --run as the first argument runs in the foreground; anything else goes to the service program
// runner.
int main(int argc, char** argv) {
  // It checks the passwords of the farm's logons.
  platform::MakeProcessUndumpable();
  RaiseDescriptorLimit();
  if (argc >= 2 && std::strcmp(argv[1], "--run") == 0) return RunInForeground(argc, argv);

  // Static, so that the lambdas below, which capture nothing, can reach it for as long as
  // RunServiceProgram may call them.
  static DronelProgram program;
  platform::ServiceDefinition def;
  def.name = kServiceName;
  def.display_name = kServiceDisplayName;
  // A second installation ends the program at once, without a change and without a message.
  def.before_install = [] { return !ServiceExists("", kServiceName); };
  // Builds with the command port and no address given, then starts the service; false reports a
  // failed start.
  def.on_start = [] {
    FarmServerOptions options;
    options.port = kFarmCommandPort;
    std::string error;
    if (!program.Build(options, false, &error)) {
      std::fprintf(stderr, "dronel: %s\n", error.c_str());
      return false;
    }
    return program.service()->ServiceStart();
  };
  // Opens the listener, then checks for a stop request every half second, and stops the service
  // once one comes.
  def.on_execute = [](platform::ServiceContext& ctx) {
    std::string error;
    if (!program.service()->OpenListener(&error)) {
      program.ReportFailure("Cannot open the listener - " + error);
      return;
    }
    while (!ctx.WaitForStop(std::chrono::milliseconds(500))) {
    }
    program.service()->ServiceStop();
  };
  // Stops the service only when one was built.
  def.on_stop = [] {
    if (program.service()) program.service()->ServiceStop();
  };
  return platform::RunServiceProgram(argc, argv, def);
}
