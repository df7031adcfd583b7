#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/sessions/session_table.h"

namespace kavu::shared {

// Session facts of a terminal server: its sessions, each one's connect state and the user
// and domain logged on in it. Used by one thread at a time; nothing raises.
class TS_Supp {
 public:
  using THandle = intptr_t;
  static constexpr THandle kThisServer = 0;
  static constexpr THandle kInvalidServer = -1;  // an open that failed

  explicit TS_Supp(const platform::Machine& machine);
  ~TS_Supp() { SessionIds.clear(); }

  // Ids of the last EnumerateSessions, in the order the server lists them.
  std::vector<uint32_t> SessionIds;

  // This server for an empty name or its own name; another machine of the same folder of
  // machines by its name; kInvalidServer when the server cannot be reached, never this one.
  THandle OpenServer(const std::string& server_name);
  void EnumerateSessions(THandle server);
  // 0..9, or -1 when the query fails.
  int QueryConnectState(THandle server, uint32_t session_id);
  // Empty on failure or when nobody is logged on.
  std::string QueryUserName(THandle server, uint32_t session_id);
  std::string QueryDomainName(THandle server, uint32_t session_id);

 private:
  const platform::Machine* Server(THandle server) const;
  // The session of that server, nullopt when either cannot be found.
  std::optional<platform::SessionInfo> Session(THandle server, uint32_t session_id) const;

  platform::Machine machine_;
  std::vector<platform::Machine> others_;  // handle n is others_[n - 1]
};

}  // namespace kavu::shared
