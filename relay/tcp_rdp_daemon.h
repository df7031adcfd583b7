#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The listener. It accepts and watches the admitted connections until each has sent its whole
// ClientHello (peeked at, left in the socket), so that silent, trickling and vanishing clients
// cost neither a thread nor a key; a connection with its ClientHello gets a thread of its own
// that waits its turn for a key, makes its certificate, runs the handshake and relays
// (TTCPRDPThrd), so a slow client holds up nobody else. Who is admitted, and who may take a key,
// the HandshakeGate decides. A port that cannot be bound is reported and tried again after
// bind_retry.
class TTCPRDPDaemon {
 public:
  // `context.stop_fd` is set by the daemon.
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
  // Connections still waiting for their ClientHello and those with a thread.
  size_t connections() const;
  const HandshakeGate& gate() const { return gate_; }

 private:
  void Execute();
  bool Bind(std::string* error);
  void ReportBindFailure(const std::string& error);
  struct Waiting {
    platform::TcpStream stream;
    HandshakeGate::Ticket ticket;
    std::string peer;
    std::chrono::steady_clock::time_point accepted_at;
    std::chrono::steady_clock::time_point deadline;
  };
  // Accepts one queued connection and admits it or turns it away; false when none is queued
  // or the listener cannot go on now.
  bool AcceptOne();
  // Looks at what a waiting connection has sent; false when it is done waiting (started or
  // dropped).
  bool CheckWaiting(Waiting& w);
  void Drop(Waiting& w, const std::string& why);
  void StartConnection(Waiting& w);
  void RunConnection(platform::TcpStream stream, HandshakeGate::Ticket ticket,
                     std::chrono::steady_clock::time_point accepted_at, size_t key_rank);
  bool WaitStop(std::chrono::milliseconds limit);

  DaemonOptions options_;
  RelayContext context_;
  EventSink events_;
  HandshakeGate gate_;
  int stop_fd_ = -1;
  std::optional<platform::TcpListener> listener_;
  // Only the listener thread touches these.
  std::list<Waiting> waiting_;
  std::vector<int> cancelled_;  // sockets the gate asked to give up, during Admit
  std::atomic<size_t> waiting_count_{0};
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
