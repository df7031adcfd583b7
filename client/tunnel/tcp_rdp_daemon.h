#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "client/tunnel/tunnel_settings.h"
#include "platform/base/repeat_limited_log.h"
#include "platform/net/tcp_listener.h"
#include "shared/tls_relay_copy.h"

namespace kavu::client {

// The tunnel's listener on the workstation's 127.0.0.1. It takes a connection only while the
// window has said that the control is about to connect, and only from a socket of the same
// user, so that no other program or user rides on the launch's TLS connection. Each
// connection it takes runs on a thread of its own.
class TTCPRDPDaemon {
 public:
  TTCPRDPDaemon(TunnelSettings settings, TunnelShared& shared, const RelayLog& log);
  ~TTCPRDPDaemon();
  TTCPRDPDaemon(const TTCPRDPDaemon&) = delete;
  TTCPRDPDaemon& operator=(const TTCPRDPDaemon&) = delete;

  // Binds and starts the thread; the port then shows in TunnelPort (0 when the bind failed).
  void Start();
  // -1 until the listener is bound; waits up to `limit` for it.
  int WaitForPort(std::chrono::milliseconds limit) const;
  int TunnelPort() const { return port_; }
  const std::string& address() const { return address_; }

  // The control is about to connect: the next connection is taken.
  void ExpectConnection();
  // Ends the listener and every connection, and waits for their threads.
  void Stop();

  int accepted() const { return accepted_; }
  int refused() const { return refused_; }

 private:
  void Execute();
  std::optional<uid_t> PeerOwner(const platform::TcpStream& stream) const;

  TunnelSettings settings_;
  TunnelShared& shared_;
  const RelayLog& log_;
  // A user who loops on connects gets a line a second, not one per connect.
  platform::RepeatLimitedLog refused_log_;
  std::string address_;
  std::optional<platform::TcpListener> listener_;
  std::atomic<int> port_{-1};
  std::atomic<bool> pending_{false};
  std::atomic<int> accepted_{0}, refused_{0};
  int stop_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::list<std::thread> connections_;
};

}  // namespace kavu::client
