/*
 * Developer tracing to stderr, turned on per category by the comma-separated KAVU_DEBUG list.
 * DebugMark puts a wall-clock stamp in front and passes the line to DebugLog. StepTimes builds a
 * trace text of how long each step took.
 */
#include "platform/base/debug_log.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace kavu::platform {

// The variable is read anew on each call. Items match whole and with case: "net,all" turns
// everything on, but "netx" does not turn on "net".
bool DebugEnabled(std::string_view category) {
  const char* env = std::getenv("KAVU_DEBUG");
  if (env == nullptr || *env == '\0') return false;
  std::string_view list(env);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (item == "all" || item == category) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void DebugLog(std::string_view category, std::string_view text) {
  if (!DebugEnabled(category)) return;
  // One mutex for all callers keeps the lines of concurrent threads from running into each other.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(category.size()), category.data(),
               static_cast<int>(text.size()), text.data());
}

void StepTimes::Mark(std::string_view step) {
  const auto now = std::chrono::steady_clock::now();
  // The time is truncated to whole milliseconds, so a step of 0.9 ms shows as 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
  last_ = now;
  if (!text_.empty()) text_ += ", ";
  text_ += std::string(step) + " " + std::to_string(ms);
}

void DebugMark(std::string_view category, std::string_view text) {
  if (!DebugEnabled(category)) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  const size_t n = strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  // The milliseconds go right after the "%H:%M:%S" text, giving for example "14:03:07" then ".042
  // ", and tv_nsec / 1000000 is always 0 to 999.
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ld ", now.tv_nsec / 1000000);
  DebugLog(category, std::string(stamp) + std::string(text));
}

}  // namespace kavu::platform
