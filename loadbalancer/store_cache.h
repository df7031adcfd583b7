#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/db_file_container.h"

namespace kavu::loadbalancer {

// Reads of store files, kept while the store's database file is unchanged. Every write to the
// store, by any process, rewrites the database file and so changes its size or modification
// time, after which the next read goes to the store again. A store modified within the last
// second is never kept, because two writes within one tick of the file system's clock can
// leave the same time behind.
class StoreCache {
 public:
  // At most `max_kept` names are kept: names come from the network, and every name that is not
  // in the store would otherwise stay until the store changes.
  explicit StoreCache(std::chrono::milliseconds settle = std::chrono::seconds(1),
                      size_t max_kept = 1024)
      : settle_(settle), max_kept_(max_kept) {}

  // The file's lines, as ReadContainerFile. Only a file read whole or found missing is kept: a
  // store that could not be read is asked again on the next read.
  StoreStatus Read(std::string_view store_path, std::string_view name,
                   std::vector<std::string>* lines);

  // How many reads went to the store, and how many names are kept (for tests).
  size_t store_reads() const { return store_reads_.load(); }
  size_t kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.size();
  }

 private:
  struct Key {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    off_t wal_size = -1;
    struct timespec wal_mtime {};
    bool operator==(const Key& o) const;
  };
  static std::optional<Key> KeyOf(const std::string& file);

  std::chrono::milliseconds settle_;
  size_t max_kept_;
  mutable std::mutex mutex_;
  std::string path_;
  std::optional<Key> key_;
  std::map<std::string, std::optional<std::vector<std::string>>> files_;  // by upper-case name
  std::atomic<size_t> store_reads_{0};
};

}  // namespace kavu::loadbalancer
