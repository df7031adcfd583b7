/*
 * Builds each text into a "CALVOT> " line ending in CR LF and appends it, under the mutex, to
 * CALVOT.LOG in the folder given at construction.
 */
#include "sync/sync_log.h"

#include <string>

#include "platform/machine/path_map.h"

namespace kavu::sync {

namespace fs = std::filesystem;

SyncLog::SyncLog(fs::path folder, uint64_t max_bytes)
    : folder_(std::move(folder)), max_bytes_(max_bytes) {}

void SyncLog::WriteSyncLog(std::string_view text) {
  std::string line = "CALVOT> " + LogExcerpt(text) + "\r\n";
  std::lock_guard lock(mutex_);
  AppendToExistingFile(platform::MatchComponent(folder_, "CALVOT.LOG"), line, max_bytes_);
}

}  // namespace kavu::sync
