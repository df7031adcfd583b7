// dronel: the load balancing service ServerLoad. Run by the service manager, or in the
// foreground with --run (options --address, --port, --pause-ms, --line-timeout-ms).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "loadbalancer/farm_context.h"
#include "loadbalancer/logon_throttle.h"
#include "loadbalancer/platform_logon_verifier.h"
#include "loadbalancer/server_load.h"
#include "loadbalancer/store_cache.h"
#include "loadbalancer/user_groups.h"
#include "platform/base/stop_signals.h"
#include "platform/eventlog/event_log.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/service_program.h"
#include "shared/db_file_container.h"
#include "shared/diagnostic_log_file.h"
#include "shared/platform_peer_network.h"
#include "shared/services.h"

using namespace kavu;
using namespace kavu::loadbalancer;

namespace {

struct Program {
  std::unique_ptr<platform::Machine> machine;
  std::unique_ptr<platform::SqliteRegistry> registry;
  std::unique_ptr<ServiceLog> log;
  std::unique_ptr<MachineGroupDirectory> groups;
  StoreCache store_cache;
  std::unique_ptr<PlatformPeerNetwork> network;
  std::unique_ptr<PeerCommandClient> peers;
  std::unique_ptr<PlatformLogonVerifier> logons;
  std::unique_ptr<LogonThrottle> throttle;
  FarmContext farm;
  std::unique_ptr<TServerLoad> service;
};

// Every connection in its pause holds a descriptor, so take all the process may have.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool Build(Program& p, FarmServerOptions options, bool address_given, std::string* error) {
  auto machine = platform::Machine::FromEnvironment(error);
  if (!machine) return false;
  p.machine = std::make_unique<platform::Machine>(*machine);
  p.registry = std::make_unique<platform::SqliteRegistry>(*p.machine);
  p.log = std::make_unique<ServiceLog>(ProgramFolders());
  if (!address_given) options.address = p.machine->address();
  p.network = std::make_unique<PlatformPeerNetwork>(*p.machine);
  ServiceLog* log = p.log.get();
  p.peers = std::make_unique<PeerCommandClient>(
      *p.network, [log](std::string_view text) { log->WriteServiceLog(std::string(text)); },
      ReadPeerClientOptions(*p.registry));
  p.logons = std::make_unique<PlatformLogonVerifier>(*p.machine);
  p.throttle = std::make_unique<LogonThrottle>(platform::SystemClock::Instance());
  p.farm.peers = p.peers.get();
  p.farm.logons = p.logons.get();
  p.farm.throttle = p.throttle.get();
  CommandContext ctx;
  ctx.store_path = std::string(kStorePath);
  ctx.store_cache = &p.store_cache;
  ctx.registry = p.registry.get();
  ctx.machine = p.machine.get();
  ctx.log = p.log.get();
  ctx.clock = &platform::SystemClock::Instance();
  p.groups = std::make_unique<MachineGroupDirectory>(*p.machine);
  ctx.groups = p.groups.get();
  ctx.farm = &p.farm;
  p.service = std::make_unique<TServerLoad>(ctx, options);
  return true;
}

void ReportFailure(const Program& p, const std::string& text) {
  std::fprintf(stderr, "dronel: %s\n", text.c_str());
  if (!p.machine) return;
  platform::FileEventLog events(*p.machine);
  platform::EventEntry entry;
  entry.source = kServiceName;
  entry.type = platform::EventType::kError;
  entry.strings = {text};
  events.Write(entry);
}

int RunInForeground(int argc, char** argv) {
  FarmServerOptions options;
  options.port = kFarmPort;
  bool address_given = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--address") {
      options.address = value;
      address_given = true;
    } else if (name == "--port") {
      options.port = static_cast<uint16_t>(std::stoi(value));
    } else if (name == "--pause-ms") {
      options.reply_pause = std::chrono::milliseconds(std::stoll(value));
    } else if (name == "--line-timeout-ms") {
      options.line_timeout = std::chrono::milliseconds(std::stoll(value));
    } else {
      std::fprintf(stderr, "dronel: unknown option %s\n", name.c_str());
      return 2;
    }
  }
  Program p;
  std::string error;
  // As under the service manager, the store and the log are found from the system directory.
  auto machine = platform::Machine::FromEnvironment(&error);
  if (!machine || chdir(machine->SystemDirectory().c_str()) != 0) {
    std::fprintf(stderr, "dronel: cannot enter the system directory %s\n", error.c_str());
    return 1;
  }
  if (!Build(p, options, address_given, &error)) {
    std::fprintf(stderr, "dronel: %s\n", error.c_str());
    return 1;
  }
  platform::StopSignals stop_signals;
  p.service->ServiceStart();
  if (!p.service->OpenListener(&error)) {
    ReportFailure(p, error);
    return 1;
  }
  std::printf("listening %s:%u\n", p.service->options().address.c_str(), p.service->port());
  std::fflush(stdout);
  stop_signals.Wait();
  p.service->ServiceStop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  if (argc >= 2 && std::strcmp(argv[1], "--run") == 0) return RunInForeground(argc, argv);

  static Program program;
  platform::ServiceDefinition def;
  def.name = kServiceName;
  def.display_name = kServiceDisplayName;
  // A second installation ends the program at once, without a change and without a message.
  def.before_install = [] { return !ServiceExists("", kServiceName); };
  def.on_start = [] {
    FarmServerOptions options;
    options.port = kFarmPort;
    std::string error;
    if (!Build(program, options, false, &error)) {
      std::fprintf(stderr, "dronel: %s\n", error.c_str());
      return false;
    }
    return program.service->ServiceStart();
  };
  def.on_execute = [](platform::ServiceContext& ctx) {
    std::string error;
    if (!program.service->OpenListener(&error)) {
      ReportFailure(program, "Cannot open the listener - " + error);
      return;
    }
    while (!ctx.WaitForStop(std::chrono::milliseconds(500))) {
    }
    program.service->ServiceStop();
  };
  def.on_stop = [] {
    if (program.service) program.service->ServiceStop();
  };
  return platform::RunServiceProgram(argc, argv, def);
}
