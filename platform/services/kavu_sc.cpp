/*
 * Implements the kavu-sc command line. OpenToolMachine picks the machine and leaves the command
 * word in args[0]. RunKavuSc then dispatches on that word and the argument count to a single
 * ServiceManager call. Results go to `out`. Refusals go to `err` through Fail, with exit 1, and
 * malformed commands print the usage text and exit 2. The start and stop commands with --wait then
 * poll the service's status through WaitForState until it reaches the target state or gives up.
 */
#include "platform/services/kavu_sc.h"

#include <thread>

#include "platform/base/text.h"
#include "platform/services/service_manager.h"

namespace kavu::platform {

namespace {

constexpr const char* kUsage =
    "usage: kavu-sc [--root ROOT] COMMAND\n"
    "  install NAME PATH [--display TEXT] [--depend NAME]... [--start auto|demand|disabled]\n"
    "  remove NAME\n"
    "  start NAME [--wait]     (--wait: until it runs, at most 30 s)\n"
    "  stop NAME [--wait]      (--wait: until it stops, at most 30 s)\n"
    "  query [NAME]            (every service without a name)\n"
    "  boot                    start every automatic service\n";

// Any number outside the three start types prints as UNKNOWN.
std::string_view StartTypeName(uint32_t type) {
  switch (type) {
    case kServiceAutoStart:
      return "AUTO_START";
    case kServiceDemandStart:
      return "DEMAND_START";
    case kServiceDisabled:
      return "DISABLED";
  }
  return "UNKNOWN";
}

// Prints one service as KEY: value lines; STATE and START_TYPE show the number followed by its
// name.
void PrintService(ServiceManager& manager, const ServiceConfig& config, std::ostream& out) {
  ServiceStatus status;
  manager.Query(config.name, &status);
  out << "SERVICE_NAME: " << config.name << "\n"
      << "DISPLAY_NAME: " << config.display_name << "\n"
      << "STATE: " << status.state << " " << ServiceStateName(status.state) << "\n"
      << "PID: " << status.pid << "\n"
      << "CHECKPOINT: " << status.check_point << "\n"
      << "WAIT_HINT: " << status.wait_hint << "\n"
      << "START_TYPE: " << config.start_type << " " << StartTypeName(config.start_type) << "\n"
      << "BINARY_PATH_NAME: " << config.image_path << "\n"
      << "DEPENDENCIES: " << Join(config.dependencies, " ") << "\n";
}

// Polls every 50 ms for at most 30 s of steady clock; false on a query failure, a timeout, or a
// start that went back to stopped.
bool WaitForState(ServiceManager& manager, const std::string& name, uint32_t state) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    ServiceStatus status;
    if (manager.Query(name, &status) != ScResult::kOk) return false;
    if (status.state == state) return true;
    // A start that fell back to stopped will not come good.
    if (state == kServiceRunning && status.state == kServiceStopped) return false;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Returns 1 so that callers can return its result as the exit code directly.
int Fail(std::ostream& err, const std::string& what, ScResult r) {
  err << "kavu-sc: " << what << ": " << ScResultText(r) << "\n";
  return 1;
}

}  // namespace

int RunKavuSc(const std::vector<std::string>& all_args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = all_args;
  int exit_code = 0;
  // When no machine can be opened, exit_code holds the code to return.
  std::optional<Machine> machine = OpenToolMachine(&args, "kavu-sc", kUsage, err, &exit_code);
  if (!machine) return exit_code;
  ServiceManager manager(*machine);
  const std::string command = args[0];
  // Starts at index 2, past the command and the service name.
  auto has_flag = [&](const char* flag) {
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == flag) return true;
    }
    return false;
  };

  if (command == "install" && args.size() >= 3) {
    ServiceConfig config;
    config.name = args[1];
    config.image_path = args[2];
    // Each option takes the next argument as its value. An unknown option, or one at the end with
    // no value, gives the usage text and exit 2; for example "install svc /bin/x --start" ends
    // that way.
    for (size_t i = 3; i < args.size(); ++i) {
      bool has_value = i + 1 < args.size();
      if (args[i] == "--display" && has_value) {
        config.display_name = args[++i];
      } else if (args[i] == "--depend" && has_value) {
        config.dependencies.push_back(args[++i]);
      } else if (args[i] == "--start" && has_value) {
        std::string type = args[++i];
        if (type == "auto")
          config.start_type = kServiceAutoStart;
        else if (type == "demand")
          config.start_type = kServiceDemandStart;
        else if (type == "disabled")
          config.start_type = kServiceDisabled;
        else
          return (err << kUsage, 2);
      } else {
        err << kUsage;
        return 2;
      }
    }
    // Without --start, the ServiceConfig default of automatic start is installed.
    ScResult r = manager.Install(config);
    if (r != ScResult::kOk) return Fail(err, "install " + config.name, r);
    out << config.name << ": installed\n";
    return 0;
  }
  if (command == "remove" && args.size() == 2) {
    ScResult r = manager.Remove(args[1]);
    if (r != ScResult::kOk) return Fail(err, "remove " + args[1], r);
    out << args[1] << ": removed\n";
    return 0;
  }
  // Accepts exactly "start NAME" or "start NAME --wait" (likewise stop); any other third argument
  // falls through to the usage text.
  if ((command == "start" || command == "stop") && args.size() >= 2 && args.size() <= 3 &&
      (args.size() == 2 || has_flag("--wait"))) {
    bool start = command == "start";
    ScResult r = start ? manager.Start(args[1]) : manager.Stop(args[1]);
    if (r != ScResult::kOk) return Fail(err, command + " " + args[1], r);
    // With --wait, a state that is not reached gives exit 1 even though the control was sent, and
    // "sent" is printed only after the wait succeeds.
    if (has_flag("--wait") &&
        !WaitForState(manager, args[1], start ? kServiceRunning : kServiceStopped)) {
      err << "kavu-sc: " << args[1] << " did not reach " << (start ? "RUNNING" : "STOPPED") << "\n";
      return 1;
    }
    out << args[1] << ": " << (start ? "start" : "stop") << " sent\n";
    return 0;
  }
  if (command == "query" && args.size() <= 2) {
    std::vector<std::string> names =
        args.size() == 2 ? std::vector<std::string>{args[1]} : manager.List();
    for (size_t i = 0; i < names.size(); ++i) {
      std::optional<ServiceConfig> config = manager.Config(names[i]);
      // A listed service whose record cannot be read ends the output with exit 1, after the
      // records already printed.
      if (!config) return Fail(err, "query " + names[i], ScResult::kDoesNotExist);
      // Records are separated by one blank line.
      if (i > 0) out << "\n";
      PrintService(manager, *config, out);
    }
    return 0;
  }
  if (command == "boot" && args.size() == 1) {
    int code = 0;
    for (const auto& [name, r] : manager.Boot()) {
      // For boot, a service that is already running counts as success; any other result sets exit
      // code 1 but the remaining results are still printed.
      if (r == ScResult::kOk || r == ScResult::kAlreadyRunning) {
        out << name << ": " << (r == ScResult::kOk ? "started" : "already running") << "\n";
      } else {
        err << "kavu-sc: boot " << name << ": " << ScResultText(r) << "\n";
        code = 1;
      }
    }
    return code;
  }
  // Unknown commands and known ones with the wrong number of arguments end here.
  err << kUsage;
  return 2;
}

}  // namespace kavu::platform
