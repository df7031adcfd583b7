#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "shared/diagnostic_log_file.h"

namespace kavu::sync {

// CALVOT.LOG: written only while the file exists in its folder (the machine's Velmgate folder,
// DiagnosticLogFolder); each line is "CALVOT> " and at most the first 4 KiB of the text,
// appended whole with the file opened and closed around it. A line that cannot be written is
// dropped; a file past `max_bytes` is moved to CALVOT.LOG.1 for a new one.
class SyncLog {
 public:
  explicit SyncLog(std::filesystem::path folder, uint64_t max_bytes = kDefaultLogMaxBytes);
  void WriteSyncLog(std::string_view text);

 private:
  std::filesystem::path folder_;
  uint64_t max_bytes_;
  std::mutex mutex_;
};

}  // namespace kavu::sync
