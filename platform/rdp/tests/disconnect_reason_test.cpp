/*
 * Checks MakeDisconnectReason against a table of DisconnectFacts. Three helpers build each row:
 * facts sets whether the session had connected, along with the library's last error and the
 * server's error info; tunnelled adds the tunnel flag and whether the peer closed before any
 * reply; local marks a disconnect the client itself asked for. Each row carries a label and the
 * integer code the function must give. A mismatch is reported under that label, so one failing row
 * does not hide the rest.
 */
#include "platform/rdp/disconnect_reason.h"

#include <freerdp/error.h>
#include <gtest/gtest.h>

namespace kavu::platform {
namespace {

TEST(MakeDisconnectReasonTest, GivesTheControlsCodesForWhatEndedTheConnection) {
  struct Case {
    const char* label;
    DisconnectFacts facts;
    int want;
  };
  // Sets only the three base facts; every other flag keeps whatever a default-constructed
  // DisconnectFacts holds, so a row built from this alone is a direct connection the client did
  // not end itself.
  auto facts = [](bool connected, uint32_t last_error, uint32_t error_info) {
    DisconnectFacts f;
    f.was_connected = connected;
    f.last_error = last_error;
    f.error_info = error_info;
    return f;
  };
  // Takes the facts by value and returns the changed copy, so the helpers nest inside a row's
  // initialiser, as in tunnelled(facts(...), true).
  auto tunnelled = [](DisconnectFacts f, bool closed_before_reply) {
    f.through_tunnel = true;
    f.closed_before_reply = closed_before_reply;
    return f;
  };
  auto local = [](DisconnectFacts f) {
    f.local_request = true;
    return f;
  };
  // Some rows pin the precedence. A log-off gives 2 even when last_error is also set. A transport
  // failure after connecting with ERRINFO_NONE gives the same 2308 as a silent drop. A tunnelled
  // session that drops after connecting still gives 2308. A local request gives 1 even when the
  // connect was cancelled.
  const Case cases[] = {
      {"log-off by the session's user",
       facts(true, FREERDP_ERROR_LOGOFF_BY_USER, ERRINFO_LOGOFF_BY_USER), 2},
      {"log-off by an administrator", facts(true, 0, ERRINFO_RPC_INITIATED_LOGOFF), 2},
      {"disconnected by an administrator", facts(true, 0, ERRINFO_RPC_INITIATED_DISCONNECT), 3},
      {"taken over by another connection", facts(true, 0, ERRINFO_DISCONNECTED_BY_OTHER_CONNECTION),
       3},
      {"idle time-out", facts(true, 0, ERRINFO_IDLE_TIMEOUT), 3},
      {"server refused the connection", facts(false, 0, ERRINFO_SERVER_DENIED_CONNECTION), 3},
      {"dropped without a word", facts(true, 0, 0), 2308},
      {"dropped, no error info at all",
       facts(true, FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, ERRINFO_NONE), 2308},
      {"port refused", facts(false, FREERDP_ERROR_CONNECT_FAILED, 0), 516},
      {"port refused, transport", facts(false, FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, 0), 516},
      {"name not found", facts(false, FREERDP_ERROR_DNS_NAME_NOT_FOUND, 0), 260},
      {"name service error", facts(false, FREERDP_ERROR_DNS_ERROR, 0), 260},
      {"TLS handshake failed", facts(false, FREERDP_ERROR_TLS_CONNECT_FAILED, 0), 2056},
      {"security negotiation failed", facts(false, FREERDP_ERROR_SECURITY_NEGO_CONNECT_FAILED, 0),
       1030},
      {"closed before any reply, direct",
       [&] {
         // Sets closed_before_reply without the tunnel flag. The expected 516 shows that this flag
         // alone keeps the refused-port code, and that only the tunnel turns the same facts into
         // 3334.
         DisconnectFacts f = facts(false, FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, 0);
         f.closed_before_reply = true;
         return f;
       }(),
       516},
      {"tunnel's target refused by the relay",
       tunnelled(facts(false, FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, 0), true), 3334},
      {"tunnel, server answered and then failed TLS",
       tunnelled(facts(false, FREERDP_ERROR_TLS_CONNECT_FAILED, 0), false), 2056},
      {"tunnel, a drop after connecting", tunnelled(facts(true, 0, 0), true), 2308},
      {"tunnel, log-off", tunnelled(facts(true, 0, ERRINFO_LOGOFF_BY_USER), false), 2},
      {"our own Disconnect", local(facts(true, 0, 0)), 1},
      {"our own Disconnect while connecting",
       local(facts(false, FREERDP_ERROR_CONNECT_CANCELLED, 0)), 1},
      {"connect cancelled", facts(false, FREERDP_ERROR_CONNECT_CANCELLED, 0), 1},
      {"pre-connect failed", facts(false, FREERDP_ERROR_PRE_CONNECT_FAILED, 0), 1032},
      {"nothing known", facts(false, 0, 0), 0},
  };
  // The label streamed after the check names the failing row in the test output.
  for (const Case& c : cases) EXPECT_EQ(MakeDisconnectReason(c.facts), c.want) << c.label;
}

}  // namespace
}  // namespace kavu::platform
