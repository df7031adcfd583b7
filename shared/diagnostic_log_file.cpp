#include "shared/diagnostic_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace kavu {

namespace fs = std::filesystem;

fs::path DiagnosticLogFolder(const platform::Machine& machine) {
  return machine.VelmgateDirectory();
}

uint64_t ReadLogMaxBytes(platform::Registry& registry) {
  std::optional<uint32_t> value = platform::ReadRegDword(
      registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey, kLogMaxBytesValue);
  return value && *value > 0 ? *value : kDefaultLogMaxBytes;
}

std::string LogExcerpt(std::string_view text) {
  if (text.size() <= kLogExcerptBytes) return std::string(text);
  return std::string(text.substr(0, kLogExcerptBytes)) + "... (" + std::to_string(text.size()) +
         " bytes)";
}

namespace {

// Moves the full file aside and opens a new one in its place; -1 when none can be opened, in
// which case the line is lost rather than the old file grown.
int StartNewFile(const fs::path& file, int old_fd, mode_t mode) {
  fs::path old_file = file;
  old_file += ".1";
  ::close(old_fd);
  if (::rename(file.c_str(), old_file.c_str()) != 0) return -1;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) ::fchmod(fd, mode);  // as the administrator made it, whatever the umask
  return fd;
}

}  // namespace

bool AppendToExistingFile(const fs::path& file, std::string_view line, uint64_t max_bytes) {
  // Without O_CREAT: only a file the administrator created is written.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (max_bytes > 0 && ::fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + line.size() > max_bytes) {
    fd = StartNewFile(file, fd, st.st_mode & 07777);
    if (fd < 0) return false;
  }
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
