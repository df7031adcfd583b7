#pragma once

#include <string_view>

#include "platform/services/service_status.h"

namespace kavu::platform {

// Outcomes of the manager's operations.
enum class ScResult {
  kOk,
  kAccessDenied,              // not the machine's administrator
  kInvalidName,               // empty, too long, or holds "\" or "/" or a control character
  kInvalidParameter,          // e.g. an image path that is not absolute
  kDoesNotExist,              // no such service
  kExists,                    // install of a name that is taken
  kAlreadyRunning,            // start of a service that is not stopped
  kNotActive,                 // stop of a service that is stopped
  kCannotAcceptControl,       // stop while start or stop is pending
  kDependentServicesRunning,  // stop while a service that depends on it runs
  kDisabled,                  // start of a disabled service
  kDependencyFailed,          // a service it depends on is missing or did not start
  kStartFailed,               // the program could not be run
  kNotStopped,                // remove of a service that is not stopped
  kFailed,                    // the records or the state could not be read or written
};

std::string_view ScResultText(ScResult result);

// The service control manager of one machine as its clients use it: query, start and stop.
// ServiceManager is the real one; tests hand the clients a fake that lags on cue.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual ScResult Query(std::string_view name, ServiceStatus* out) = 0;
  // Asks the manager to start the service (and what it depends on); does not wait for it to
  // run.
  virtual ScResult Start(std::string_view name) = 0;
  // Sends the stop control; does not wait for the service to stop.
  virtual ScResult Stop(std::string_view name) = 0;
};

}  // namespace kavu::platform
