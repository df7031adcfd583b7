#pragma once

#include <cstdint>

#include "platform/sessions/session_control_protocol.h"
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
// Returns once the terminal server has done it; `wait` changes nothing.
bool WTSLogoffSession(void* server, uint32_t session_id, bool wait);
bool WTSDisconnectSession(void* server, uint32_t session_id, bool wait);
void WTSFreeMemory(void* memory);

// Why the last of these calls of this thread failed.
ControlStatus WtsControlError();

}  // namespace kavu::platform
