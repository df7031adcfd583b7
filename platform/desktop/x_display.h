#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/desktop/child_process.h"

namespace kavu::platform {

struct DisplayOptions {
  int width = 1024;
  int height = 768;
  int depth = 24;
  bool window_manager = true;  // an openbox of its own
  // A cookie of its own (MIT-MAGIC-COOKIE-1): only a client that presents it connects.
  bool authorization = false;
  // GLX for the programs (the server loads a software GL renderer, about 10 MB of its own).
  bool gl = true;
};

// One X server of our own (Xvfb) at a display number that was free when it started, with its
// own window manager when asked; a window manager that dies is started again. Both end when
// the process that started them ends, however it ends. Stop() and the destructor end both by
// pid. A number is taken only by an X server that holds it (its abstract socket listened on, or
// its lock naming a live X server of the lock's owner): a lock file or socket file that anyone
// else left is removed, and the number used.
class XDisplay {
 public:
  // Waits (bounded) until the server answers and the window manager runs. Null with `error` set
  // when either could not be started.
  static std::unique_ptr<XDisplay> Start(const DisplayOptions& options, std::string* error);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N", the value for DISPLAY
  int number() const { return number_; }
  pid_t server_pid() const { return server_pid_; }
  pid_t wm_pid() const { return wm_pid_; }  // -1 without a window manager
  const DisplayOptions& options() const { return options_; }
  // The server's Xauthority file (its owner's only) with the display's cookie; empty when
  // anyone may connect.
  const std::filesystem::path& authority_file() const { return authority_; }
  // The window manager's home, the servers' logs and the cookie's file, removed when the
  // display stops.
  const std::filesystem::path& state_directory() const { return state_dir_; }

  // Ends the window manager, then the server. Safe to call more than once.
  void Stop();

  // The lock file and socket that the killed X server `server` left for display `number`;
  // removed only while the lock still names it and it no longer runs.
  static void RemoveLeftovers(int number, pid_t server);

 private:
  XDisplay() = default;
  void WatchWindowManager();

  DisplayOptions options_;
  std::string name_;
  int number_ = -1;
  pid_t server_pid_ = -1;
  std::atomic<pid_t> wm_pid_{-1};
  std::filesystem::path state_dir_;  // the window manager's home and the servers' logs
  std::filesystem::path authority_;  // in state_dir_
  ChildLaunch wm_launch_;
  std::mutex watch_mutex_;
  std::condition_variable watch_changed_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace kavu::platform
