#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "relay/relay_context.h"

namespace kavu::relay {

struct DaemonOptions {
  std::string bind_ip;
  std::string port;
  std::chrono::milliseconds accept_wait{1000};
  std::chrono::milliseconds bind_retry{10000};
  // Connections whose handshake is under way; the listener accepts no more until one ends.
  size_t max_handshakes = 64;
};

// The listener. It only accepts: every accepted connection gets a thread of its own that makes
// its certificate, runs the handshake and relays (TTCPRDPThrd), so a slow or silent client
// holds up nobody else. A port that cannot be bound is reported and tried again after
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
  size_t connections() const;

 private:
  void Execute();
  bool Bind(std::string* error);
  void ReportBindFailure(const std::string& error);
  void RunConnection(int fd);
  bool WaitStop(std::chrono::milliseconds limit);

  DaemonOptions options_;
  RelayContext context_;
  EventSink events_;
  int stop_fd_ = -1;
  int listen_fd_ = -1;
  std::atomic<uint16_t> port_{0};
  std::string last_bind_error_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  size_t connections_ = 0;
  size_t handshakes_ = 0;
  std::thread thread_;
};

}  // namespace kavu::relay
