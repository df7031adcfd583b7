#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/machine/machine.h"

namespace kavu::platform {

// What the sessions of a machine's terminal server hold outside its process: the X servers,
// window managers and Winlogon hosts it started, each by pid and start time, and the folders
// they use. Kept in <root>/sessions/resources, one line each ("process PID START", "display
// NUMBER PID START", "folder PATH"), so that a terminal server that starts after one that died
// ends and removes what that one left. Safe across threads.
class SessionResources {
 public:
  using Log = std::function<void(const std::string&)>;

  explicit SessionResources(const Machine& machine);

  void AddProcess(pid_t pid);
  void RemoveProcess(pid_t pid);
  // An X server with its display number, whose lock and socket it may leave when it is killed.
  void AddDisplay(int number, pid_t server);
  void RemoveDisplay(int number);
  void AddFolder(const std::filesystem::path& folder);
  void RemoveFolder(const std::filesystem::path& folder);

  // At the start of a terminal server, when none of its sessions exists yet: ends the recorded
  // processes that still run with their recorded start time (a reused pid is spared) and every
  // process of the machine marked with a session, removes the recorded folders, the displays'
  // leftover locks and sockets and the sessions' channel sockets, and empties the session
  // table. The record is empty after. Killed processes are waited for up to `kill_wait`.
  void EndLeftovers(const Log& log, std::chrono::milliseconds kill_wait = std::chrono::seconds(5));

  std::filesystem::path File() const { return file_; }

 private:
  struct Started {
    pid_t pid = 0;
    uint64_t start = 0;
  };

  void Load();
  void Save();  // with mutex_ held

  Machine machine_;
  std::filesystem::path file_;
  std::mutex mutex_;
  std::map<pid_t, uint64_t> processes_;
  std::map<int, Started> displays_;
  std::set<std::filesystem::path> folders_;
};

}  // namespace kavu::platform
