#include "shared/diagnostic_log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace kavu {

namespace fs = std::filesystem;

std::vector<fs::path> ProgramFolders() {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) folders.push_back(exe.parent_path());
  fs::path cwd = fs::current_path(ec);
  if (!ec && (folders.empty() || !fs::equivalent(cwd, folders[0], ec))) folders.push_back(cwd);
  return folders;
}

bool AppendToExistingFile(const fs::path& file, std::string_view line) {
  // Without O_CREAT: only a file the administrator created is written.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace kavu
