/*
 * Lets client processes share one session per server through HKCU values under kCacheKey: the
 * holder writes a mark named after the server on every tick, a later launch probes that mark, and
 * if it is live queues a "program|directory" request under the server name plus "_exec". The
 * holder takes the request on its next ServiceSessionQueue call.
 */
#include "client/launch/session_reuse.h"

#include <thread>

namespace kavu::client {

using platform::Hive;

bool SessionQueue::ReuseOn(platform::Registry& registry) {
  return platform::ReadRegString(registry, Hive::kLocalMachine, platform::kClientKey,
                                 kSessionReuseValue) == "1";
}

bool SessionQueue::SessionExists() {
  if (!ReuseOn(registry_)) return false;
  registry_.CreateKey(Hive::kCurrentUser, kCacheKey);
  if (registry_.QueryValue(Hive::kCurrentUser, kCacheKey, server_, nullptr) !=
      platform::kErrorSuccess)
    return false;
  // Deleting the mark and waiting for it to reappear tells a live holder from a stale mark: with
  // the default 2500 ms and 50 ms poll the loop checks about 50 times.
  registry_.DeleteValue(Hive::kCurrentUser, kCacheKey, server_);
  auto until = std::chrono::steady_clock::now() + timing_.stale_after;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(timing_.poll);
    if (registry_.QueryValue(Hive::kCurrentUser, kCacheKey, server_, nullptr) ==
        platform::kErrorSuccess)
      return true;
  }
  return false;
}

void SessionQueue::QueueSessionStart(const std::string& program, const std::string& directory) {
  platform::WriteRegString(registry_, Hive::kCurrentUser, kCacheKey,
                           server_ + std::string(kExecSuffix), program + "|" + directory);
}

std::optional<std::string> SessionQueue::ServiceSessionQueue() {
  // Writing the mark first keeps it live for any launch that is probing it at this moment.
  platform::WriteRegString(registry_, Hive::kCurrentUser, kCacheKey, server_, kSessionMark);
  platform::RegValue value;
  if (registry_.TakeValue(Hive::kCurrentUser, kCacheKey, server_ + std::string(kExecSuffix),
                          &value) != platform::kErrorSuccess)
    return std::nullopt;
  return value.AsString();
}

void SessionQueue::ClearSessionMarker() {
  registry_.CreateKey(Hive::kCurrentUser, kCacheKey);
  registry_.DeleteValue(Hive::kCurrentUser, kCacheKey, server_);
}

}  // namespace kavu::client
