#pragma once

#include <cstdint>

#include "platform/sessions/channel_protocol.h"

namespace kavu::platform {

inline constexpr uint32_t WTS_CURRENT_SESSION = 0xFFFFFFFF;
inline void* const WTS_CURRENT_SERVER_HANDLE = nullptr;
inline constexpr uint32_t kWtsInfinite = 0xFFFFFFFF;

// A static channel opened by a program inside a session.
struct WtsVirtualChannel;

// Opens the static channel `name` of a session of this machine (KAVU_ROOT); the current
// session is the caller's (KAVU_SESSION). Null when the session's client did not join the
// channel, no client is connected or there is no such session; WtsChannelError says which.
// Only the current server is served.
WtsVirtualChannel* WTSVirtualChannelOpen(void* server, uint32_t session_id, const char* name);
bool WTSVirtualChannelClose(WtsVirtualChannel* channel);

// Sends `length` bytes as one channel message. Waits while the server has no room for it;
// fails when the client is disconnected (nothing is sent then) or the message is larger than
// kMaxChannelMessage. `written` is the count sent.
bool WTSVirtualChannelWrite(WtsVirtualChannel* channel, const char* buffer, uint32_t length,
                            uint32_t* written);

// Waits up to `timeout_ms` (kWtsInfinite: without end) for a message from the client and gives
// up to `size` of its bytes; what does not fit comes with the next reads, before any later
// message. False on time-out (with `read` 0) or when the channel is gone.
bool WTSVirtualChannelRead(WtsVirtualChannel* channel, uint32_t timeout_ms, char* buffer,
                           uint32_t size, uint32_t* read);

// Why the last call of this thread failed.
ChannelStatus WtsChannelError();

}  // namespace kavu::platform
