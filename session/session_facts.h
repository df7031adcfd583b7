#pragma once

#include <cstdint>
#include <string>

namespace kavu::session {

// What the session programs ask the terminal server about the session they run in. An
// interface so that the window handler's waits and log-off can be tested without one.
class SessionFacts {
 public:
  virtual ~SessionFacts() = default;
  // The caller's session; -1 when the query failed.
  virtual int64_t CurrentSessionId() = 0;
  // The session's initial program; empty when the query failed or gave no bytes.
  virtual std::string QueryInitialProgram(uint32_t session) = 0;
  // The user logged on in the session; empty when the query failed.
  virtual std::string QueryUserName(uint32_t session) = 0;
  // The caller's session's connect state; 0 (active) when the query failed.
  virtual int QueryConnectState() = 0;
  // Asks the terminal server to log the caller's session off.
  virtual bool LogoffSession() = 0;
};

// The answers of this machine's terminal server (KAVU_ROOT, KAVU_SESSION).
class WtsSessionFacts final : public SessionFacts {
 public:
  int64_t CurrentSessionId() override;
  std::string QueryInitialProgram(uint32_t session) override;
  std::string QueryUserName(uint32_t session) override;
  int QueryConnectState() override;
  bool LogoffSession() override;
};

}  // namespace kavu::session
