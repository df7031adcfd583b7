#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

namespace kavu::sync {

// CALVOT.LOG: written only while the file exists in one of its folders (beside the program,
// then the current directory); each line is "CALVOT> " and the text, appended whole with the
// file opened and closed around it. A line that cannot be written is dropped.
class SyncLog {
 public:
  explicit SyncLog(std::vector<std::filesystem::path> folders);
  void WriteSyncLog(std::string_view text);

 private:
  std::vector<std::filesystem::path> folders_;
  std::mutex mutex_;
};

}  // namespace kavu::sync
