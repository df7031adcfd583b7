/*
 * Writes a service's output lines to descriptor 2. When a line would take the file past max_bytes,
 * the file is first renamed to NAME.1 and a fresh file is opened onto descriptors 1 and 2. mutex_
 * makes the size check, the rename and the write one step for the threads of this process.
 */
#include "platform/services/service_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavu::platform {

ServiceOutput::ServiceOutput(std::filesystem::path file, uint64_t max_bytes)
    : file_(std::move(file)), max_bytes_(max_bytes) {}

// Equal device and inode mean descriptor 2 is the file at file_; false when either stat fails.
bool ServiceOutput::StderrIsTheFile() const {
  struct stat out {
  }, file{};
  return fstat(2, &out) == 0 && stat(file_.c_str(), &file) == 0 && out.st_dev == file.st_dev &&
         out.st_ino == file.st_ino;
}

void ServiceOutput::StartNewFile() {
  std::filesystem::path old_file = file_;
  old_file += ".1";
  struct stat st {};
  // The new file takes the current stderr file's permission bits, or 0644 when those cannot be
  // read.
  const mode_t mode = fstat(2, &st) == 0 ? (st.st_mode & 07777) : 0644;
  // When the rename fails, nothing moves and writing goes on into the same file.
  if (rename(file_.c_str(), old_file.c_str()) != 0) return;
  const int fd = open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return;  // the lines go on into the moved file rather than nowhere
  // Sets the mode again, since the umask may have cleared bits that open applied.
  fchmod(fd, mode);
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
}

void ServiceOutput::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat st {};
  if (max_bytes_ > 0 && fstat(2, &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + line.size() > max_bytes_ && StderrIsTheFile()) {
    StartNewFile();
  }
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(2, line.data() + done, line.size() - done);
    // Retries after a signal interrupts the write; any other error or a zero-byte write drops the
    // rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace kavu::platform
