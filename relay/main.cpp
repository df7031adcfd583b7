// Wendra: the TLS relay service KAVUTRANSEC.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/machine/machine.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/service_program.h"
#include "relay/kavutransec.h"
#include "relay/relay_settings.h"
#include "shared/my_event.h"
#include "shared/mycrypt.h"
#include "shared/services.h"
#include "shared/tls_relay_copy.h"

int main(int argc, char** argv) {
  namespace relay = kavu::relay;
  // Declared out here because the start and stop callbacks share them; the registry must outlive
  // the service, which holds it and reads the machine name through it.
  std::optional<kavu::platform::Machine> machine;
  std::unique_ptr<kavu::platform::SqliteRegistry> registry;
  std::unique_ptr<relay::TKAVUTRANSEC> service;

  kavu::platform::ServiceDefinition def;
  def.name = std::string(relay::kServiceName);
  def.display_name = std::string(relay::kServiceDisplayName);
  // A second installation is refused.
  def.before_install = [] { return !kavu::ServiceExists("", std::string(relay::kServiceName)); };
  def.on_start = [&] {
    std::string error;
    machine = kavu::platform::Machine::FromEnvironment(&error);
    // Without a machine the start fails and nothing else is built.
    if (!machine) {
      std::fprintf(stderr, "wendra: %s\n", error.c_str());
      return false;
    }
    registry = std::make_unique<kavu::platform::SqliteRegistry>(*machine);
    // The log lies in the service's current directory, the machine's system directory under
    // the service manager; taken once, so that the file stays one whatever changes later.
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    // If the current directory cannot be read, the log goes to the system directory instead.
    if (ec) here = machine->SystemDirectory();
    kavu::RelayLog log(here / kavu::kWendraLogFile, std::string(kavu::kWendraLogSeparator));
    relay::TKAVUTRANSEC::Options options;
    options.store_path = machine->StorePath().string();
    options.windows_xp = machine->IsWindowsXp();
    options.addresses = kavu::platform::AddressRule::ForMachine(*machine);
    service = std::make_unique<relay::TKAVUTRANSEC>(
        *registry,
        [](const std::string& text, bool is_error) {
          kavu::WriteEventLog(std::string(relay::kEventSource), text, is_error);
        },
        log, [r = registry.get()] { return kavu::GetMachineName(*r); }, options);
    return service->ServiceStart();
  };
  def.on_execute = [](kavu::platform::ServiceContext& ctx) {
    // Only waits for a stop, checking each second; the listener started in on_start does the work.
    while (!ctx.WaitForStop(std::chrono::milliseconds(1000))) {
    }
  };
  // Destroying the service stops the listener; the machine and registry stay until the program
  // ends.
  def.on_stop = [&] { service.reset(); };
  return kavu::platform::RunServiceProgram(argc, argv, def);
}
