/*
 * Reads and writes tab-separated record files, and replaces files whole. ReadRecords splits each
 * non-empty line on tabs. WriteRecords joins records back into lines and passes the text to
 * WriteFileAtomically, which writes a uniquely named file beside the target, syncs it and renames
 * it over the target. RecordFileLock locks a companion path: the record file's path with ".lock"
 * appended.
 */
#include "platform/accounts/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "platform/base/text.h"

namespace kavu::platform {
namespace fs = std::filesystem;

std::optional<std::vector<Record>> ReadRecords(const fs::path& file) {
  std::vector<Record> records;
  std::ifstream in(file);
  if (!in) {
    std::error_code ec;
    // A missing file counts as empty only when exists reports no error. Any other file that cannot
    // be opened gives nullopt.
    if (!fs::exists(file, ec) && !ec) return records;
    return std::nullopt;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Drops a trailing carriage return so CRLF lines split the same way: "a\tb\r" gives {"a",
    // "b"}.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    records.push_back(Split(line, '\t'));
  }
  if (in.bad()) return std::nullopt;
  return records;
}

bool WriteRecords(const fs::path& file, const std::vector<Record>& records, mode_t mode,
                  std::string* error) {
  std::string text;
  for (const Record& r : records) text += Join(r, "\t") + "\n";
  return WriteFileAtomically(file, text, mode, error);
}

bool WriteFileAtomically(const fs::path& file, const std::string& text, mode_t mode,
                         std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    return false;
  };
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);

  fs::path tmp = file;
  // The pid plus a random number keep concurrent writers apart, and O_EXCL refuses a name that is
  // already taken.
  tmp += ".tmp." + std::to_string(getpid()) + "." + std::to_string(std::random_device{}());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(tmp.string());
  // The mode is exact, whatever the umask.
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(tmp.string());
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(tmp.string());
    }
    done += static_cast<size_t>(n);
  }
  // Syncing before the rename puts the new content on disk before the name points to it.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(tmp.string());
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(file.string());
  }
  return true;
}

namespace {

fs::path LockFileOf(const fs::path& file) {
  fs::path lock = file;
  lock += ".lock";
  return lock;
}

}  // namespace

RecordFileLock::RecordFileLock(const fs::path& file) : lock_(LockFileOf(file)) {}

RecordFileLock::~RecordFileLock() = default;

}  // namespace kavu::platform
