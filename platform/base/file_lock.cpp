/*
 * Holds an exclusive flock on a file for as long as the object lives, creating the file and its
 * folders when needed. When opening or locking fails, error_ says why and no descriptor is kept.
 */
#include "platform/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavu::platform {

FileLock::FileLock(const std::filesystem::path& path, mode_t mode) {
  std::error_code ec;
  // A failure to create the folders is ignored here, because the open that follows reports it.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // O_NOFOLLOW refuses a symbolic link at the last component of the path.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    error_ = "cannot open " + path.string() + ": " + std::strerror(errno);
    return;
  }
  // Blocks until any other holder lets go; an interrupted wait is simply tried again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = "cannot lock " + path.string() + ": " + std::strerror(errno);
      ::close(fd);
      return;
    }
  }
  fd_ = fd;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace kavu::platform
