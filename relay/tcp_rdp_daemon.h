#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/net/tcp_listener.h"
#include "relay/handshake_gate.h"
#include "relay/relay_context.h"

namespace kavu::relay {

struct DaemonOptions {
  std::string bind_ip;  // as the settings give it; context.addresses maps it
  std::string port;
  std::chrono::milliseconds accept_wait{1000};
  std::chrono::milliseconds bind_retry{10000};
  GateLimits gate;
};

// The listener. It only accepts: every admitted connection gets a thread of its own that waits
// for the ClientHello, makes its certificate, runs the handshake and relays (TTCPRDPThrd), so a
// slow or silent client holds up nobody else. Who is admitted, and who may take a key, the
// HandshakeGate decides. A port that cannot be bound is reported and tried again after
// bind_retry.
class TTCPRDPDaemon {
 public:
  // `context.stop_fd` and `context.gate` are set by the daemon.
  TTCPRDPDaemon(DaemonOptions options, RelayContext context, EventSink events);
  ~TTCPRDPDaemon();
  TTCPRDPDaemon(const TTCPRDPDaemon&) = delete;
  TTCPRDPDaemon& operator=(const TTCPRDPDaemon&) = delete;

  void Start();
  // Ends the listener and every connection and waits for their threads.
  void Stop();

  // The port listened on; 0 until bound.
  uint16_t port() const { return port_.load(); }
  // The address listened on (the settings' address as mapped); empty until bound.
  std::string address() const;
  size_t connections() const;
  const HandshakeGate& gate() const { return gate_; }

 private:
  void Execute();
  bool Bind(std::string* error);
  void ReportBindFailure(const std::string& error);
  void AcceptOne();
  void RunConnection(platform::TcpStream stream, HandshakeGate::Ticket ticket);
  bool WaitStop(std::chrono::milliseconds limit);

  DaemonOptions options_;
  RelayContext context_;
  EventSink events_;
  HandshakeGate gate_;
  int stop_fd_ = -1;
  std::optional<platform::TcpListener> listener_;
  std::atomic<uint16_t> port_{0};
  std::string last_bind_error_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  size_t connections_ = 0;
  std::string address_;
  std::thread thread_;
};

}  // namespace kavu::relay
