#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/net/tcp_listener.h"
#include "platform/termsrv/control_server.h"
#include "platform/termsrv/logon_watchdog.h"
#include "platform/termsrv/rdp_connection.h"
#include "platform/termsrv/session_manager.h"
#include "platform/termsrv/termsrv_config.h"

namespace kavu::platform {

// The terminal server of one machine: its RDP listener, a thread per connection and the
// sessions they open.
class TerminalServer {
 public:
  using Log = std::function<void(const std::string&)>;

  TerminalServer(const Machine& machine, TermsrvConfig config, SessionLogon& logon,
                 DesktopStarter desktops, Log log);
  ~TerminalServer();
  TerminalServer(const TerminalServer&) = delete;
  TerminalServer& operator=(const TerminalServer&) = delete;

  // Makes or finds the certificate and listens on `address` and the configured port.
  bool Start(const std::string& address, std::string* error);
  // Stops listening, closes every connection (a connection that does not end at once has its
  // socket shut down) and logs every session off.
  void Stop();

  uint16_t port() const { return listener_ ? listener_->port() : 0; }
  // What each connection tells its client when it moves to another session; set before Start.
  void SetLeftSessionNotices(LeftSessionNotices notices) {
    shared_.left_session_notices = std::move(notices);
  }

 private:
  struct Worker {
    std::unique_ptr<RdpConnection> connection;
    std::thread thread;
  };

  void AcceptLoop();
  void JoinFinished(bool all);

  Machine machine_;
  TermsrvConfig config_;
  Log log_;
  SessionManager sessions_;
  LogonWatchdog watchdog_;
  ConnectionShared shared_;
  std::optional<TcpListener> listener_;
  std::unique_ptr<ControlServer> control_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex workers_mutex_;
  std::list<Worker> workers_;
  std::chrono::steady_clock::time_point last_trim_{};
  bool trim_due_ = false;  // connections went since the last trim
};

}  // namespace kavu::platform
