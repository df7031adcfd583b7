#include "sync/sync_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/machine/path_map.h"

namespace kavu::sync {

namespace fs = std::filesystem;

SyncLog::SyncLog(std::vector<fs::path> folders) : folders_(std::move(folders)) {}

std::vector<fs::path> SyncLog::ProgramFolders() {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) folders.push_back(exe.parent_path());
  fs::path cwd = fs::current_path(ec);
  if (!ec && (folders.empty() || !fs::equivalent(cwd, folders[0], ec))) folders.push_back(cwd);
  return folders;
}

void SyncLog::WriteSyncLog(std::string_view text) {
  std::string line = "CALVOT> " + std::string(text) + "\r\n";
  std::lock_guard lock(mutex_);
  for (const fs::path& folder : folders_) {
    fs::path file = platform::MatchComponent(folder, "CALVOT.LOG");
    // Without O_CREAT: only a file the administrator created is written.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) continue;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return;
  }
}

}  // namespace kavu::sync
