#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace kavu::platform {

class ServiceContext;

// What a service program tells the framework about itself. A service's main.cpp fills one in
// and hands it to RunServiceProgram:
//
//   int main(int argc, char** argv) {
//     kavu::platform::ServiceDefinition def;
//     def.name = "ServerLoad";
//     def.display_name = "Kavu Load Balancing Service";
//     def.before_install = [] { return !kavu::ServiceExists("", "ServerLoad"); };
//     def.on_start = [] { return OpenListener(); };
//     def.on_execute = [](kavu::platform::ServiceContext& ctx) {
//       while (!ctx.WaitForStop(std::chrono::milliseconds(500))) {
//       }
//     };
//     def.on_stop = [] { CloseListener(); };
//     return kavu::platform::RunServiceProgram(argc, argv, def);
//   }
//
// Life of a service process started by the manager (see service_manager.h):
//   1. the framework reports "start pending" and calls on_start on the service thread; false
//      (or an exception) ends the service: it reports "stopped" and the program exits 1;
//   2. it reports "running" and calls on_execute(ctx) on the service thread; without an
//      on_execute the service thread just waits for the stop request;
//   3. a stop request from the manager reports "stop pending" (wait hint below), wakes
//      WaitForStop and sets StopRequested; the service thread's on_execute is expected to
//      return soon after;
//   4. when on_execute has returned (or was skipped because the stop came during on_start),
//      the main-thread timer is disabled, on_stop is called on the service thread (also when
//      the service ended by itself), the framework reports "stopped" and the program exits 0.
// The process runs with the machine's system directory as current directory and KAVU_ROOT
// naming its machine; stdout and stderr go to <root>/services/<name>.out. The framework owns
// SIGTERM and SIGINT (the manager's stop control) and ignores SIGPIPE, so that a closed pipe
// or socket is an error and never the end of a service; programs the service starts get the
// default handlers.
struct ServiceDefinition {
  std::string name;                       // the key name; the manager compares names without case
  std::string display_name;               // empty: the name
  std::vector<std::string> dependencies;  // services the manager starts first
  bool auto_start = true;                 // started by `kavu-sc boot`
  uint32_t wait_hint_ms = 5000;           // reported while start or stop is pending

  // Asked by /INSTALL before anything is done; false ends the program at once (exit 1), without
  // installing and without a message (e.g. when ServiceExists says the name is taken). The
  // manager itself also refuses a name that exists.
  std::function<bool()> before_install;
  std::function<bool()> on_start;
  std::function<void(ServiceContext&)> on_execute;
  std::function<void()> on_stop;
};

// What the handlers of a running service see. Every member may be called from any thread.
class ServiceContext {
 public:
  virtual ~ServiceContext() = default;

  virtual const Machine& machine() const = 0;

  // True once the manager asked the service to stop (or RequestStop was called).
  virtual bool StopRequested() const = 0;
  // Waits up to `limit` for the stop request; true when it came.
  virtual bool WaitForStop(std::chrono::milliseconds limit) = 0;
  // Ends the service from inside (an unrecoverable failure): as a stop request.
  virtual void RequestStop() = 0;

  // A timer whose ticks run on the program's main thread, while the service thread only
  // answers control requests. Enabling replaces an earlier timer; a tick never overlaps the
  // next one (the timer is off while its handler runs: the next tick comes one interval after
  // it ends). The first tick comes one interval after enabling; none starts once a stop was
  // requested. DisableMainThreadTimer, called from another thread, returns only once a running
  // tick has ended; no tick starts after it.
  virtual void EnableMainThreadTimer(std::chrono::milliseconds interval,
                                     std::function<void()> tick) = 0;
  virtual void DisableMainThreadTimer() = 0;
};

// Runs a service program:
//   "/INSTALL"   (any case) installs it on the machine of KAVU_ROOT with the program's full
//                path as its image; exit 0 when installed, 1 when refused or failed;
//   "/UNINSTALL" stops it when it runs (bounded wait) and removes it; exit 0 or 1;
//   started by the manager (which sets KAVU_SERVICE to the name), runs the service as above;
//   anything else prints a short usage text and exits 2.
// Only the machine's administrator installs and removes.
int RunServiceProgram(int argc, char** argv, const ServiceDefinition& def);

// The environment variable through which the manager tells a program it runs as a service.
inline constexpr const char* kServiceEnvironmentName = "KAVU_SERVICE";

}  // namespace kavu::platform
