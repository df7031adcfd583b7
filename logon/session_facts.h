#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavu::logon {

// The facts of a session that the logon library asks of the outside session library.
class SessionFacts {
 public:
  virtual ~SessionFacts() = default;
  // The caller's session, 0 for the console; -1 when they cannot be had.
  virtual int32_t GetMySessionId() = 0;
  // The session's connect state, 0 when active; -1 when it cannot be had.
  virtual int32_t GetSessionState(int32_t session) = 0;
  virtual std::string GetClientName(int32_t session) = 0;
  virtual std::string GetApplicationName(int32_t session) = 0;
  // nullopt only when the session has no initial program at all; a missing library gives "".
  virtual std::optional<std::string> GetInitialProgram(int32_t session) = 0;
  virtual std::string GetWorkingDirectory(int32_t session) = 0;
  virtual std::string GetClientIPAddress(int32_t session) = 0;
};

}  // namespace kavu::logon
