#pragma once

#include <filesystem>
#include <functional>
#include <string>

class QWidget;

#include "client/client_log.h"
#include "client/farm_command_client.h"
#include "client/launch/interactive_settings.h"
#include "client/launch/launch_file.h"
#include "client/launch/session_window.h"
#include "platform/machine/machine.h"
#include "platform/net/resolver.h"
#include "platform/registry/registry.h"

namespace kavu::client {

struct LaunchRunParts {
  platform::Registry* registry = nullptr;
  const platform::Machine* machine = nullptr;
  FarmCommandClient* farm = nullptr;
  const platform::Resolver* resolver = nullptr;
  const ClientLog* log = nullptr;
  std::filesystem::path launch_file;
  std::string document;
};

// What LoadLaunchFile is given in a launch: the registry's settings, this workstation's
// monitors, the farm through `parts.farm` and the dialogs. Needs the application object.
LaunchEnvironment LaunchEnvironmentFor(const LaunchRunParts& parts);

// The session window's parts of a launch with these settings: the registry, the log and the
// dialogs (the control and the tunnel are set up apart).
SessionWindowParts WindowParts(const LaunchRunParts& parts, const LaunchSettings& settings);

// "RDP" launch-file [document]: reads the launch file and, when it leads to a connection, runs
// the session window until the launch ends. Needs the application object. The exit code.
int RunLaunch(const LaunchRunParts& parts);

// The configuration window's "&Connect": a session window for what its boxes hold, while the
// configuration window waits; it takes input again when the session window closes.
void StartInteractive(const LaunchRunParts& parts, const InteractiveChoice& choice,
                      QWidget* configuration_window);

}  // namespace kavu::client
