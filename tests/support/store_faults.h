#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace kavu::testing {

// A forked process that holds an exclusive transaction on a database file, so that every
// other process finds it busy, until Release() or `hold` has passed. The destructor kills and
// reaps it, also when the test fails.
class StoreLocker {
 public:
  StoreLocker(const std::filesystem::path& file, std::chrono::milliseconds hold);
  ~StoreLocker();
  StoreLocker(const StoreLocker&) = delete;
  StoreLocker& operator=(const StoreLocker&) = delete;

  // True once the child holds the lock (it said so within the bound).
  bool held() const { return held_; }
  // Ends the transaction and waits (bounded) for the child; true when it ended by itself.
  bool Release();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
  bool reaped_ = false;
};

// Overwrites the first page of the table "FILE-<file_name>" with garbage; false when there is
// no such table.
bool OverwriteTablePage(const std::filesystem::path& store, const std::string& file_name);

}  // namespace kavu::testing
