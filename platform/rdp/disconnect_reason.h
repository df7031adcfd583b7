#pragma once

#include <cstdint>

namespace kavu::platform {

// The control's disconnect reason codes that FreeRDP's errors can give.
namespace reason {
inline constexpr int kNoInfo = 0;
inline constexpr int kLocal = 1;
inline constexpr int kRemoteByUser = 2;
inline constexpr int kRemoteByServer = 3;
inline constexpr int kDnsLookupFailure = 260;
inline constexpr int kOutOfMemory = 262;
inline constexpr int kConnectionTimedOut = 264;
inline constexpr int kSocketConnectFailure = 516;
inline constexpr int kSendFailure = 772;
inline constexpr int kConnectionLost = 773;
inline constexpr int kRecvFailure = 1028;
inline constexpr int kInvalidSecurityData = 1030;
inline constexpr int kInternalError = 1032;
inline constexpr int kTimeout = 1796;
inline constexpr int kInternalSecurityError = 2056;
inline constexpr int kSocketClosed = 2308;
inline constexpr int kRelayRefusedTarget = 3334;
}  // namespace reason

// What is known when a connection ends.
struct DisconnectFacts {
  bool local_request = false;  // Disconnect was called, or the user refused the certificate
  bool was_connected = false;  // the connection had come up
  // freerdp_get_last_error and freerdp_error_info (0 or 0xFFFFFFFF: none).
  uint32_t last_error = 0;
  uint32_t error_info = 0;
  // The connection went to the local tunnel, which was connected to a relay endpoint that
  // closed it before the RDP server answered anything.
  bool through_tunnel = false;
  bool closed_before_reply = false;
};

// The reason code the control reports for the end of a connection.
int MakeDisconnectReason(const DisconnectFacts& facts);

}  // namespace kavu::platform
