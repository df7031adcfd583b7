#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/credential_cache.h"
#include "platform/registry/registry.h"

namespace kavu::client {

inline constexpr std::string_view kSessionReuseValue = "SessionReuse";
inline constexpr std::string_view kSessionMark = "*";
inline constexpr std::string_view kExecSuffix = "_exec";

// The HKCU marks by which a process that holds a session to a server lets later launches for
// that server start their programs in it.
class SessionQueue {
 public:
  struct Timing {
    // A mark that its holder does not write again within this time is left behind.
    std::chrono::milliseconds stale_after{2500};
    std::chrono::milliseconds poll{50};
  };
  SessionQueue(platform::Registry& registry, std::string server, Timing timing)
      : registry_(registry), server_(std::move(server)), timing_(timing) {}
  SessionQueue(platform::Registry& registry, std::string server)
      : SessionQueue(registry, std::move(server), Timing{}) {}

  // HKLM SessionReuse is exactly "1".
  static bool ReuseOn(platform::Registry& registry);
  // Reuse is on and a live process holds a session to the server. A mark found is taken away
  // and must come back within stale_after: its holder writes it every second, a mark that a
  // killed process left behind never comes back.
  bool SessionExists();
  // The start request for the holder; a later one replaces one not yet taken.
  void QueueSessionStart(const std::string& program, const std::string& directory);
  // The holder's tick: writes its mark and takes a waiting request ("program|directory").
  std::optional<std::string> ServiceSessionQueue();
  void ClearSessionMarker();

  const std::string& server() const { return server_; }

 private:
  platform::Registry& registry_;
  std::string server_;
  Timing timing_;
};

}  // namespace kavu::client
