#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "shared/diagnostic_log_file.h"

namespace kavu::loadbalancer {

// DRONEL.LOG: written only while the file exists in its folder (the machine's Velmgate folder,
// DiagnosticLogFolder), so that creating the file switches logging on while the service runs.
// Each line is appended whole under one lock for the process, with the file opened and closed
// around it; a line that cannot be written is lost. A line carries at most the first 4 KiB of its
// text (LogExcerpt), and a file past `max_bytes` is moved to DRONEL.LOG.1 for a new one.
//
// Where the file is, is looked up again only after the folder changed, as the kernel's folder
// watch reports; without a watch each line looks at the folder's time.
class ServiceLog {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // `watch` false looks at the folder's time on every line instead of watching it.
  explicit ServiceLog(std::filesystem::path folder, uint64_t max_bytes = kDefaultLogMaxBytes,
                      Now now = nullptr, bool watch = true);
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // "DRONEL-" date " " time "> " text CR LF.
  void WriteServiceLog(const std::string& text);

  // The line as written, for a given local time.
  static std::string FormatLine(const std::tm& local_time, const std::string& text);

 private:
  // The log file of a folder as last seen, kept until the folder changes, so that a line costs
  // one stat of each folder rather than a search of it.
  struct Folder {
    std::filesystem::path path;
    bool scanned = false;
    struct timespec mtime {};
    std::filesystem::path file;  // empty: no log file there
  };
  // The log file to write, or an empty path. Many threads look at once; only a folder that
  // changed is searched again.
  std::filesystem::path FindLogFile();
  std::filesystem::path FindWatched();
  bool StartWatching();

  std::vector<Folder> folders_;
  uint64_t max_bytes_;
  Now now_;
  std::shared_mutex folders_mutex_;
  std::mutex write_mutex_;

  int inotify_fd_ = -1;
  bool watched_scanned_ = false;  // under folders_mutex_, as watched_file_
  std::filesystem::path watched_file_;
};

}  // namespace kavu::loadbalancer
