/*
 * Turns a service program's command line into one of three paths. With no argument and a non-empty
 * KAVU_SERVICE, it builds the machine from the environment and hands the process to ServiceRunner.
 * /INSTALL and /UNINSTALL go through ServiceManager instead, and anything else prints usage and
 * exits 2. Install records the running executable's own path as the image, so the manager later
 * starts this same binary with KAVU_SERVICE set. Uninstall stops a running service and polls its
 * state before it removes the record.
 */
#include "platform/services/service_program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/base/text.h"
#include "platform/services/service_manager.h"
#include "platform/services/service_runner.h"

namespace kavu::platform {

namespace {

// /proc/self/exe names the binary actually running, whatever relative path or PATH lookup started
// it. Only when that link cannot be read is argv[0] made absolute against the current directory.
std::string OwnPath(const char* argv0) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.string();
  return std::filesystem::absolute(argv0 != nullptr ? argv0 : "", ec).string();
}

int Install(const Machine& machine, const ServiceDefinition& def, const char* argv0) {
  if (def.before_install && !def.before_install()) return 1;
  ServiceConfig config;
  config.name = def.name;
  config.display_name = def.display_name;
  config.image_path = OwnPath(argv0);
  config.dependencies = def.dependencies;
  config.start_type = def.auto_start ? kServiceAutoStart : kServiceDemandStart;
  ScResult r = ServiceManager(machine).Install(config);
  if (r != ScResult::kOk) {
    std::fprintf(stderr, "%s: cannot install: %s\n", def.name.c_str(),
                 std::string(ScResultText(r)).c_str());
    return 1;
  }
  std::printf("%s: installed\n", def.name.c_str());
  return 0;
}

// A failed status query, for example for an unknown name, leaves its error in r, so Remove is
// skipped and that error is printed.
int Uninstall(const Machine& machine, const ServiceDefinition& def) {
  ServiceManager manager(machine);
  ServiceStatus status;
  ScResult r = manager.Query(def.name, &status);
  if (r == ScResult::kOk && status.state != kServiceStopped) {
    // Only the administrator may stop a service. Anyone else gets access denied, and no stop is
    // sent.
    if (!machine.IsAdministrator()) {
      r = ScResult::kAccessDenied;
    } else {
      manager.Stop(def.name);
      // Polls every 100 ms for up to 30 seconds, so about 300 queries at most. The Stop result is
      // not checked; Remove below settles whether a service that still runs can go.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (manager.Query(def.name, &status) == ScResult::kOk && status.state != kServiceStopped &&
             std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  if (r == ScResult::kOk) r = manager.Remove(def.name);
  if (r != ScResult::kOk) {
    std::fprintf(stderr, "%s: cannot uninstall: %s\n", def.name.c_str(),
                 std::string(ScResultText(r)).c_str());
    return 1;
  }
  std::printf("%s: removed\n", def.name.c_str());
  return 0;
}

}  // namespace

int RunServiceProgram(int argc, char** argv, const ServiceDefinition& def) {
  std::string error;
  // Any argument takes precedence over KAVU_SERVICE. Only a start with no argument and a non-empty
  // value runs the service.
  std::string command = argc > 1 ? ToUpperAscii(argv[1]) : "";
  const char* service = std::getenv(kServiceEnvironmentName);
  if (command.empty() && service != nullptr && *service != '\0') {
    std::optional<Machine> machine = Machine::FromEnvironment(&error);
    if (!machine) {
      std::fprintf(stderr, "%s: %s\n", def.name.c_str(), error.c_str());
      return 1;
    }
    ServiceRunner runner(*machine, service, def);
    return runner.Run();
  }
  if (command != "/INSTALL" && command != "/UNINSTALL") {
    std::fprintf(stderr,
                 "usage: %s /INSTALL | /UNINSTALL\n"
                 "The service %s runs when the service control manager starts it "
                 "(kavu-sc start %s).\n",
                 argc > 0 ? argv[0] : "service", def.name.c_str(), def.name.c_str());
    return 2;
  }
  std::optional<Machine> machine = Machine::FromEnvironment(&error);
  if (!machine) {
    std::fprintf(stderr, "%s: %s\n", def.name.c_str(), error.c_str());
    return 1;
  }
  // command is non-empty here, so argc is at least 2 and argv[0] exists.
  return command == "/INSTALL" ? Install(*machine, def, argv[0]) : Uninstall(*machine, def);
}

}  // namespace kavu::platform
