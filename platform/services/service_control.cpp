/*
 * Turns each ScResult into the message text that kavu-sc prints after an operation that did not
 * succeed.
 */
#include "platform/services/service_control.h"

namespace kavu::platform {

// The switch names every enumerator; the text after it is reached only for a value outside the
// enum, such as an integer cast to ScResult.
std::string_view ScResultText(ScResult result) {
  switch (result) {
    case ScResult::kOk:
      return "done";
    case ScResult::kAccessDenied:
      return "access denied: only the machine's administrator may do this";
    case ScResult::kInvalidName:
      return "invalid service name";
    case ScResult::kInvalidParameter:
      return "invalid parameter";
    case ScResult::kDoesNotExist:
      return "the service does not exist";
    case ScResult::kExists:
      return "the service exists already";
    case ScResult::kAlreadyRunning:
      // ServiceManager::Start returns this for any state other than stopped, so it also appears
      // for a service whose start or stop is pending.
      return "the service is already running";
    case ScResult::kNotActive:
      return "the service has not been started";
    case ScResult::kCannotAcceptControl:
      return "the service cannot accept the control now";
    case ScResult::kDependentServicesRunning:
      return "services that depend on it are running";
    case ScResult::kDisabled:
      return "the service is disabled";
    case ScResult::kDependencyFailed:
      return "a service it depends on could not be started";
    case ScResult::kStartFailed:
      return "the service program could not be started";
    case ScResult::kNotStopped:
      return "the service is not stopped";
    case ScResult::kFailed:
      return "the service records could not be read or written";
  }
  return "unknown result";
}

}  // namespace kavu::platform
