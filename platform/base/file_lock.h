#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kavu::platform {

// An exclusive lock that processes of the machine share, on a lock file of its own (flock):
// held from construction until destruction, released by the kernel when the holder dies. The
// file is created with `mode` when it is missing, in a folder created when missing, and never
// opened through a symbolic link. The constructor waits for other holders.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path, mode_t mode = 0600);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool locked() const { return fd_ >= 0; }
  // Why the lock is not held; empty when it is.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace kavu::platform
