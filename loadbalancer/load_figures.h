#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "loadbalancer/command_context.h"

namespace kavu::shared {
class TProcessTracker;
}

namespace kavu::loadbalancer {

// The two load figures. Each returns the load as a whole number; the dispatcher writes it in
// decimal. A calculation that fails gives 1 for the server load and 2 for the application load.
// Nothing raises out of them.

// Where the figures take their processes from: the process-wide tracker and its lock, and
// the system's process-to-session query, unless a test gives its own.
struct LoadSources {
  shared::TProcessTracker* tracker = nullptr;
  std::mutex* lock = nullptr;
  std::function<std::optional<uint32_t>(int32_t pid)> session_of_process;

  static LoadSources System();
};

// "SRVLOAD".
int64_t GetServerLoad(const CommandContext& ctx);
int64_t GetServerLoadFrom(const CommandContext& ctx, const LoadSources& sources);
// Every line the dispatcher does not recognise: an application reference, optionally "|" and
// the asking account (DOMAIN\USER).
int64_t GetAppLoad(const CommandContext& ctx, std::string_view argument);
int64_t GetAppLoadFrom(const CommandContext& ctx, std::string_view argument,
                       const LoadSources& sources);

// The values `user` and `domain` of HKLM ...\Kavu\Sessions\<id>; empty when missing.
std::string GetSessionUser(const CommandContext& ctx, uint32_t session_id);
std::string GetSessionDomain(const CommandContext& ctx, uint32_t session_id);

}  // namespace kavu::loadbalancer
