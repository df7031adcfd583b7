/*
 * Appends time-stamped lines to DRONEL.LOG, finding the file either through an inotify watch on
 * its folder or by comparing the folder's modification time with the last scan. FindLogFile picks
 * the method by whether inotify_fd_ is open. WriteServiceLog calls it for each line, then formats
 * and appends under write_mutex_. A failed append marks every cached scan stale, so the next line
 * searches again. folders_mutex_ guards the cached results so that many threads can read them at
 * once.
 */
#include "loadbalancer/service_log.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "loadbalancer/command_context.h"
#include "platform/machine/path_map.h"

namespace kavu::loadbalancer {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLogName = "DRONEL.LOG";
}

// With no log attached the text is dropped.
void CommandContext::Log(const std::string& text) const {
  if (log != nullptr) log->WriteServiceLog(text);
}

ServiceLog::ServiceLog(fs::path folder, uint64_t max_bytes, Now now, bool watch)
    : max_bytes_(max_bytes), now_(std::move(now)) {
  folders_.push_back(Folder{std::move(folder)});
  // A missing clock falls back to the system clock; tests pass their own to fix the time in the
  // stamp.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  // When watching is off or any watch could not be added, the descriptor is closed and set to -1,
  // which sends FindLogFile to the folder-time path instead.
  if ((!watch || !StartWatching()) && inotify_fd_ >= 0) {
    ::close(inotify_fd_);
    inotify_fd_ = -1;
  }
}

ServiceLog::~ServiceLog() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

bool ServiceLog::StartWatching() {
  inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd_ < 0) return false;
  for (const Folder& f : folders_) {
    if (::inotify_add_watch(inotify_fd_, f.path.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                IN_MOVE_SELF) < 0) {
      return false;
    }
  }
  return true;
}

fs::path ServiceLog::FindWatched() {
  // The kernel queues a folder's change before the call that made it returns, and the changes
  // are taken from the queue only under the exclusive lock, together with the new search. So a
  // line that finds the queue empty after the file was created waits for that search.
  int pending = 0;
  // Fast path: an empty queue and a finished scan mean the cached file still holds; if FIONREAD
  // fails, the full search below runs.
  if (::ioctl(inotify_fd_, FIONREAD, &pending) == 0 && pending == 0) {
    std::shared_lock<std::shared_mutex> lock(folders_mutex_);
    if (watched_scanned_) return watched_file_;
  }
  std::unique_lock<std::shared_mutex> lock(folders_mutex_);
  char buffer[4096];
  // Drains every queued event; the descriptor is non-blocking, so read stops once the queue is
  // empty. Only the fact that something changed matters, not which change.
  while (::read(inotify_fd_, buffer, sizeof buffer) > 0) {
  }
  watched_file_.clear();
  for (const Folder& f : folders_) {
    fs::path file = platform::MatchComponent(f.path, kLogName);
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
      watched_file_ = file;
      break;
    }
  }
  watched_scanned_ = true;
  return watched_file_;
}

fs::path ServiceLog::FindLogFile() {
  if (inotify_fd_ >= 0) return FindWatched();
  for (size_t i = 0; i < folders_.size(); ++i) {
    struct stat st {};
    if (::stat(folders_[i].path.c_str(), &st) != 0) continue;
    {
      std::shared_lock<std::shared_mutex> lock(folders_mutex_);
      const Folder& f = folders_[i];
      // Seconds and nanoseconds must both match; a folder never scanned, or whose time moved, is
      // searched again below.
      if (f.scanned && st.st_mtim.tv_sec == f.mtime.tv_sec &&
          st.st_mtim.tv_nsec == f.mtime.tv_nsec) {
        if (!f.file.empty()) return f.file;
        // This folder is known to hold no log file, so the next folder is tried.
        continue;
      }
    }
    // The search runs without the lock; its result is stored afterwards under the exclusive lock.
    fs::path file = platform::MatchComponent(folders_[i].path, kLogName);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) file.clear();
    std::unique_lock<std::shared_mutex> lock(folders_mutex_);
    folders_[i].file = file;
    folders_[i].mtime = st.st_mtim;
    folders_[i].scanned = true;
    if (!file.empty()) return file;
  }
  return {};
}

std::string ServiceLog::FormatLine(const std::tm& t, const std::string& text) {
  char stamp[64];
  // tm_mon counts from 0 and tm_year from 1900, hence the +1 and +1900; day, month and time fields
  // are padded to two digits, the year to four.
  std::snprintf(stamp, sizeof stamp, "DRONEL-%02d/%02d/%04d %02d:%02d:%02d> ", t.tm_mday,
                t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return stamp + text + "\r\n";
}

void ServiceLog::WriteServiceLog(const std::string& text) {
  fs::path file = FindLogFile();
  if (file.empty()) return;
  std::lock_guard<std::mutex> lock(write_mutex_);
  std::time_t seconds = std::chrono::system_clock::to_time_t(now_());
  std::tm local{};
  localtime_r(&seconds, &local);
  // On a failed append (for example the file was removed), all cached lookups are cleared so the
  // next line looks for the file again.
  if (!AppendToExistingFile(file, FormatLine(local, LogExcerpt(text)), max_bytes_)) {
    std::unique_lock<std::shared_mutex> folders_lock(folders_mutex_);
    for (Folder& folder : folders_) folder.scanned = false;
    watched_scanned_ = false;
  }
}

}  // namespace kavu::loadbalancer
