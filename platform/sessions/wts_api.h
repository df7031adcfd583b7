#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/sessions/session_control_protocol.h"
#include "platform/sessions/session_table.h"
#include "platform/sessions/wts_channel.h"

namespace kavu::platform {

struct WTS_SESSION_INFOA {
  uint32_t SessionId;
  char* pWinStationName;
  ConnectState State;
};

// The terminal server's answers about the sessions of this machine (KAVU_ROOT); only the
// current server is served. WTS_CURRENT_SESSION is the caller's session (KAVU_SESSION, 0 when
// it names none). Buffers are released with WTSFreeMemory. A user's process queries, logs off
// and disconnects the sessions of its uid and queries the console; any other session takes the
// machine's administrator.
bool WTSEnumerateSessionsA(void* server, uint32_t reserved, uint32_t version,
                           WTS_SESSION_INFOA** sessions, uint32_t* count);
bool WTSQuerySessionInformationA(void* server, uint32_t session_id, WtsInfoClass info_class,
                                 char** buffer, uint32_t* bytes);
// With `wait`, returns once the session is logged off; without, once the terminal server has
// taken the request (the log-off follows), so that a program of the session can ask for it.
bool WTSLogoffSession(void* server, uint32_t session_id, bool wait);
// Returns once the terminal server has done it; `wait` changes nothing.
bool WTSDisconnectSession(void* server, uint32_t session_id, bool wait);
void WTSFreeMemory(void* memory);

// A session's Winlogon reports a logon that its logon library made on its own: the session
// becomes the user's as after a logon that Winlogon made (or the connection moves to another
// session of the user). `default_display` gets the Default desktop's DISPLAY for kStay.
// nullopt when the terminal server refused or did not answer (asked only from the process of
// the session's Winlogon).
std::optional<SessionLogonOutcome> NotifySessionLogon(uint32_t session_id, const std::string& user,
                                                      const std::string& domain,
                                                      std::string* default_display);

// Why the last of these calls of this thread failed.
ControlStatus WtsControlError();

// Sessions' connect states as the terminal server answers them, asked for again only once the
// machine's session table changed: the terminal server records every change of a state there.
// Without the table (no machine given, or it cannot be read) every read asks.
class ConnectStateReader {
 public:
  explicit ConnectStateReader(const Machine* machine);
  ~ConnectStateReader();
  ConnectStateReader(const ConnectStateReader&) = delete;
  ConnectStateReader& operator=(const ConnectStateReader&) = delete;

  // The state's system value (WTS_CURRENT_SESSION for the caller's session); nullopt when the
  // terminal server gave none.
  std::optional<uint32_t> Read(uint32_t session_id);

 private:
  std::unique_ptr<SessionTableVersion> version_;
  std::map<uint32_t, WhileTableUnchanged<uint32_t>> states_;
};

}  // namespace kavu::platform
