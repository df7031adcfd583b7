#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/file_lock.h"

namespace kavu::platform {

// A text file of records, one a line, fields separated by tabs. Readers never lock: writers
// replace the whole file by rename, so a reader sees the old or the new file, never a part.
// Writers that read, change and write take the file's lock (a separate "<file>.lock") so that
// several processes do not lose each other's changes.
using Record = std::vector<std::string>;

// The file's records; an empty list when the file does not exist; nullopt when it exists but
// cannot be read.
std::optional<std::vector<Record>> ReadRecords(const std::filesystem::path& file);

// Writes the records to a new file beside `file` with the given mode, flushes it to disk and
// renames it over `file`. Creates the folder when missing.
bool WriteRecords(const std::filesystem::path& file, const std::vector<Record>& records,
                  mode_t mode, std::string* error = nullptr);

// Writes `text` to a new file beside `file` with exactly the given mode, flushes it to disk and
// renames it over `file`. Creates the folder when missing.
bool WriteFileAtomically(const std::filesystem::path& file, const std::string& text, mode_t mode,
                         std::string* error = nullptr);

// An exclusive lock on "<file>.lock", held for the object's life.
class RecordFileLock {
 public:
  explicit RecordFileLock(const std::filesystem::path& file);
  ~RecordFileLock();
  RecordFileLock(const RecordFileLock&) = delete;
  RecordFileLock& operator=(const RecordFileLock&) = delete;
  bool locked() const { return lock_.locked(); }

 private:
  FileLock lock_;
};

}  // namespace kavu::platform
