#include "platform/rdp/disconnect_reason.h"

#include <freerdp/error.h>

namespace kavu::platform {

int MakeDisconnectReason(const DisconnectFacts& facts) {
  if (facts.local_request) return reason::kLocal;
  switch (facts.error_info) {
    case ERRINFO_LOGOFF_BY_USER:
    case ERRINFO_RPC_INITIATED_LOGOFF:
      return reason::kRemoteByUser;
    case ERRINFO_RPC_INITIATED_DISCONNECT:
    case ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER:
    case ERRINFO_DISCONNECTED_BY_OTHER_CONNECTION:
    case ERRINFO_IDLE_TIMEOUT:
    case ERRINFO_LOGON_TIMEOUT:
    case ERRINFO_SERVER_DENIED_CONNECTION:
      return reason::kRemoteByServer;
    case ERRINFO_OUT_OF_MEMORY:
      return reason::kOutOfMemory;
    default:
      break;
  }
  // A relay endpoint that refuses the tunnel's target closes the connection before the RDP
  // server could answer anything; outside the tunnel the same is a plain socket failure.
  if (facts.through_tunnel && facts.closed_before_reply && !facts.was_connected)
    return reason::kRelayRefusedTarget;
  switch (facts.last_error) {
    case FREERDP_ERROR_DNS_NAME_NOT_FOUND:
    case FREERDP_ERROR_DNS_ERROR:
      return reason::kDnsLookupFailure;
    case FREERDP_ERROR_CONNECT_CANCELLED:
      return reason::kLocal;
    case FREERDP_ERROR_CONNECT_FAILED:
      return reason::kSocketConnectFailure;
    case FREERDP_ERROR_TLS_CONNECT_FAILED:
      return reason::kInternalSecurityError;
    case FREERDP_ERROR_SECURITY_NEGO_CONNECT_FAILED:
    case FREERDP_ERROR_AUTHENTICATION_FAILED:
      return reason::kInvalidSecurityData;
    case FREERDP_ERROR_OUT_OF_MEMORY:
      return reason::kOutOfMemory;
    case FREERDP_ERROR_PRE_CONNECT_FAILED:
    case FREERDP_ERROR_POST_CONNECT_FAILED:
      return reason::kInternalError;
    default:
      break;
  }
  // A connection that was up and ended without a word from the server was dropped.
  if (facts.was_connected) return reason::kSocketClosed;
  if (facts.last_error == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED)
    return reason::kSocketConnectFailure;
  if (facts.error_info != 0 && facts.error_info != ERRINFO_NONE) return reason::kRemoteByServer;
  return facts.last_error == 0 ? reason::kNoInfo : reason::kSocketConnectFailure;
}

}  // namespace kavu::platform
