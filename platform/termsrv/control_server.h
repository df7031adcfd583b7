#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/sessions/session_control_protocol.h"
#include "platform/termsrv/session_manager.h"

namespace kavu::platform {

// Answers the session requests of the machine's programs (see session_control_protocol.h).
// One thread waits for the requests of every connection at once, each within its deadline and
// each caller's uid within its share of the connections, so that a caller that sends nothing
// delays no one else; each request is answered on a thread of its own.
class ControlServer {
 public:
  static std::unique_ptr<ControlServer> Start(const Machine& machine, SessionManager& sessions,
                                              std::string* error);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // The reply to one request from process `peer_pid` of `peer_uid`.
  std::string Answer(const ControlRequest& request, uid_t peer_uid, pid_t peer_pid = -1);

 private:
  struct Waiting {
    int fd;
    uid_t uid;
    pid_t pid;
    std::chrono::steady_clock::time_point deadline;
  };
  struct Answering {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  ControlServer(const Machine& machine, SessionManager& sessions, int listener, int wake);
  void Loop();
  void AcceptAll();
  // Reads the request of `w` and hands it to a thread of its own; false when the connection is
  // to be closed now.
  bool Dispatch(const Waiting& w);
  void ReapAnswering(bool all);
  size_t WaitingOf(uid_t uid) const;

  Machine machine_;
  SessionManager& sessions_;
  int listener_;
  int wake_;
  std::vector<Waiting> waiting_;  // the loop's own
  std::mutex mutex_;
  std::map<uid_t, size_t> answering_;  // under mutex_
  size_t answering_total_ = 0;         // under mutex_
  std::list<Answering> threads_;       // the loop's own
  std::thread thread_;
};

}  // namespace kavu::platform
