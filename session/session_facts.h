#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/machine/machine.h"
#include "platform/sessions/program_match.h"
#include "platform/sessions/session_table.h"
#include "platform/sessions/wts_api.h"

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
  // The caller's session's connection number, which changes with every client that takes the
  // session; 0 when it is not known.
  virtual uint32_t QueryConnectionNumber() { return 0; }
  // The process the caller's session's program was started as; nullopt until its starter has
  // recorded it.
  virtual std::optional<platform::StartedProcess> QueryStartedProgram() { return std::nullopt; }
};

// The answers of this machine's terminal server (KAVU_ROOT, KAVU_SESSION); the connection
// number comes from the session table of `machine` when one is given. With the table, the
// connect state and the session's row are asked for again only once the table changed: the
// terminal server records every change of them there.
class WtsSessionFacts final : public SessionFacts {
 public:
  explicit WtsSessionFacts(const platform::Machine* machine = nullptr);

  int64_t CurrentSessionId() override;
  std::string QueryInitialProgram(uint32_t session) override;
  std::string QueryUserName(uint32_t session) override;
  int QueryConnectState() override;
  bool LogoffSession() override;
  uint32_t QueryConnectionNumber() override;
  std::optional<platform::StartedProcess> QueryStartedProgram() override;

 private:
  std::optional<platform::SessionInfo> OwnSession();

  const platform::Machine* machine_;
  platform::ConnectStateReader states_;
  std::unique_ptr<platform::SessionTableVersion> version_;
  platform::WhileTableUnchanged<platform::SessionInfo> session_;
};

}  // namespace kavu::session
