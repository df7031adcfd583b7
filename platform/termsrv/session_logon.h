#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/machine/machine.h"
#include "platform/sessions/session_identity.h"
#include "platform/termsrv/client_info.h"
#include "platform/termsrv/client_logon_check.h"

namespace kavu::platform {

// What a session's logon host starts with.
struct LogonHostLaunch {
  uint32_t session_id = 0;
  std::string winlogon_display;              // DISPLAY of the Winlogon desktop
  std::filesystem::path winlogon_authority;  // its Xauthority file (empty: none needed)
};

// What a reported logon leads to.
struct LogonOutcome {
  enum class Kind {
    kStay,   // the session goes on with the user, on its Default desktop
    kMoved,  // the connection moved to another session of the user; this one ends
    kEnded,  // the session cannot go on (it is ending, or its Default desktop did not start)
  };
  Kind kind = Kind::kEnded;
  std::string default_display;  // kStay: DISPLAY of the Default desktop started for the user
};

// What a session's logon host reports, from a thread of its own. Called without the caller's
// locks; an implementation must not end the host from inside these calls.
class LogonHostEvents {
 public:
  virtual ~LogonHostEvents() = default;
  // The connection shows the user's desktop (true) or the Winlogon desktop (false) from now on.
  virtual void OnDesktop(uint32_t id, bool user_desktop) = 0;
  // A user logged on: the session's Default desktop starts now unless the connection moves to
  // another session of that user.
  virtual LogonOutcome OnLoggedOn(uint32_t id, const std::string& user,
                                  const std::string& domain) = 0;
  // The logon library asks for the connection to be closed.
  virtual void OnDisconnectRequest(uint32_t id) = 0;
  // The host has logged the session off, or it is gone.
  virtual void OnHostEnded(uint32_t id) = 0;
};

// A running logon host. The destructor asks it to log off, waits a bounded time for it to
// quit and ends it by pid when it does not.
class LogonHost {
 public:
  virtual ~LogonHost() = default;
  virtual pid_t pid() const = 0;
};

// Starts the logon host of each new session: the seam between the terminal server and the
// session's Winlogon. The client's password is taken out of `client` and wiped.
class SessionLogon {
 public:
  virtual ~SessionLogon() = default;
  virtual std::unique_ptr<LogonHost> Start(const LogonHostLaunch& launch, ClientInfo& client,
                                           LogonHostEvents* events, std::string* error) = 0;
  // The uid a logged-on user's session belongs to.
  virtual uid_t UserUid(const Machine& machine, const std::string& user,
                        const std::string& domain) const {
    return SessionUserUid(machine, user, domain);
  }
  // Whether the client's own credentials log on (checked before the session starts, so that its
  // user's desktop starts beside the Winlogon one); the logon itself is still the host's.
  virtual bool ChecksClient(const Machine& machine, const ClientInfo& client) const {
    return ClientPasswordChecks(machine, client);
  }
};

}  // namespace kavu::platform
