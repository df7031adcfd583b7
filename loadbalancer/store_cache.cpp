/*
 * Caches reads of store files, keyed by the store database's device, inode, size and times plus
 * its "-wal" companion. Read answers from the map while the key and resolved path still match.
 * Otherwise it reads the container and keeps the result only when the store had settled and has no
 * "-wal" file. A new path or key empties the map, and max_kept_ bounds how many names it holds.
 */
#include "loadbalancer/store_cache.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/base/text.h"
#include "platform/machine/path_map.h"
#include "shared/db_file_container.h"

namespace kavu::loadbalancer {

namespace fs = std::filesystem;

namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The store's file as the store unit finds it: against the current directory, a drive letter
// standing for the machine root.
std::string ResolvedStore(std::string_view store_path) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // KAVU_ROOT, when set, is the root that drive letters map to; otherwise the current directory
  // is.
  const char* root = std::getenv("KAVU_ROOT");
  return platform::MapWindowsPath(store_path, cwd, root != nullptr ? fs::path(root) : cwd).string();
}

}  // namespace

bool StoreCache::Key::operator==(const Key& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && SameTime(mtime, o.mtime) &&
         SameTime(ctime, o.ctime) && wal_size == o.wal_size && SameTime(wal_mtime, o.wal_mtime);
}

std::optional<StoreCache::Key> StoreCache::KeyOf(const std::string& file) {
  struct stat st {};
  // A store that cannot be stat'ed gives no key, so Read still reads it but never keeps the
  // result.
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  Key key;
  key.dev = st.st_dev;
  key.ino = st.st_ino;
  key.size = st.st_size;
  key.mtime = st.st_mtim;
  key.ctime = st.st_ctim;
  struct stat wal {};
  // wal_size stays -1 when no "-wal" file sits next to the store.
  if (::stat((file + "-wal").c_str(), &wal) == 0) {
    key.wal_size = wal.st_size;
    key.wal_mtime = wal.st_mtim;
  }
  return key;
}

StoreStatus StoreCache::Read(std::string_view store_path, std::string_view name,
                             std::vector<std::string>* lines) {
  lines->clear();
  std::string file = ResolvedStore(store_path);
  std::optional<Key> key = KeyOf(file);
  std::string upper = platform::ToUpperAscii(name);
  if (key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A hit needs the same resolved path and an identical key; a kept nullopt answers kMissing
    // without a store read.
    if (file == path_ && key_ && *key_ == *key) {
      auto it = files_.find(upper);
      if (it != files_.end()) {
        if (!it->second) return StoreStatus::kMissing;
        *lines = *it->second;
        return StoreStatus::kOk;
      }
    }
  }
  ++store_reads_;
  StoreStatus status = ReadContainerFile(store_path, name, lines);
  // Statuses other than kOk and kMissing are returned without being kept.
  if (!key || (status != StoreStatus::kOk && status != StoreStatus::kMissing)) return status;
  // Kept only when the store had settled before the read began (see the class comment).
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(key->mtime.tv_sec) + std::chrono::nanoseconds(key->mtime.tv_nsec));
  auto ctime = std::chrono::system_clock::time_point(std::chrono::seconds(key->ctime.tv_sec) +
                                                     std::chrono::nanoseconds(key->ctime.tv_nsec));
  // With the default one-second settle, a store modified 0.4 s before this point has modified >
  // settled and is not kept.
  auto settled = std::chrono::system_clock::now() - settle_;
  // A present "-wal" file (wal_size not -1) also keeps the result out of the map.
  if (modified > settled || ctime > settled || key->wal_size >= 0) return status;
  std::lock_guard<std::mutex> lock(mutex_);
  // A different store or key replaces all kept names, since they describe another state of the
  // store.
  if (file != path_ || !key_ || !(*key_ == *key)) {
    files_.clear();
    path_ = file;
    key_ = key;
  }
  // At the limit a new name empties the whole map rather than evicting one entry; a name already
  // kept is just overwritten.
  if (files_.size() >= max_kept_ && files_.find(upper) == files_.end()) files_.clear();
  if (status == StoreStatus::kOk) {
    files_[upper] = *lines;
  } else {
    files_[upper] = std::nullopt;
  }
  return status;
}

}  // namespace kavu::loadbalancer
