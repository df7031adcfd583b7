#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/sessions/session_control_protocol.h"
#include "platform/termsrv/session_manager.h"

namespace kavu::platform {

// Answers the session requests of the machine's programs (see session_control_protocol.h) on
// a thread of its own, one request at a time.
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
  ControlServer(const Machine& machine, SessionManager& sessions, int listener, int wake);
  void Loop();
  void Serve(int fd);

  Machine machine_;
  SessionManager& sessions_;
  int listener_;
  int wake_;
  std::thread thread_;
};

}  // namespace kavu::platform
