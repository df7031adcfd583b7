#include "sync/sync_log.h"

#include <string>

#include "platform/machine/path_map.h"
#include "shared/diagnostic_log_file.h"

namespace kavu::sync {

namespace fs = std::filesystem;

SyncLog::SyncLog(std::vector<fs::path> folders) : folders_(std::move(folders)) {}

void SyncLog::WriteSyncLog(std::string_view text) {
  std::string line = "CALVOT> " + std::string(text) + "\r\n";
  std::lock_guard lock(mutex_);
  for (const fs::path& folder : folders_) {
    if (AppendToExistingFile(platform::MatchComponent(folder, "CALVOT.LOG"), line)) return;
  }
}

}  // namespace kavu::sync
