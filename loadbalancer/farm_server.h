#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "loadbalancer/client_connection.h"
#include "loadbalancer/pause_timer.h"

namespace kavu::loadbalancer {

struct FarmServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 30000;  // 0 takes a free port
  int backlog = 1024;
  // The server keeps the connection this long after each reply.
  std::chrono::milliseconds reply_pause{2000};
  // A connection that has not sent a complete line by then is closed without a reply.
  std::chrono::milliseconds line_timeout{60000};
  // A reply that cannot be written by then is dropped.
  std::chrono::milliseconds write_timeout{60000};
  // A line longer than this closes the connection without a reply.
  size_t max_line = 64 * 1024;
  // Connections waiting for their reply; further ones are closed at accept.
  size_t max_connections = 512;
};

// The listener of the farm command protocol: one thread per connection that reads its line,
// and the pause after each reply served by a PauseTimer. A request is bytes up to CR or LF; the
// reply is the processor's text and one NUL byte, written at once; a processor that gives no
// text closes the connection without a reply.
class FarmServer {
 public:
  using Processor =
      std::function<std::optional<std::string>(const ClientConnection&, std::string_view line)>;
  using Log = std::function<void(const std::string&)>;

  FarmServer(FarmServerOptions options, Processor processor, Log log);
  ~FarmServer();
  FarmServer(const FarmServer&) = delete;
  FarmServer& operator=(const FarmServer&) = delete;

  bool Open(std::string* error);
  // Stops accepting, closes every connection and waits (bounded) for the connection threads.
  void Close();

  uint16_t port() const { return port_; }
  // Connections waiting for their reply, and those waiting out a pause.
  size_t waiting() const { return waiting_.load(); }
  size_t pausing() const { return timer_.held(); }

 private:
  void AcceptLoop();
  void Spawn(std::unique_ptr<ClientConnection> connection);
  void Serve(std::unique_ptr<ClientConnection> connection);
  void Answer(std::unique_ptr<ClientConnection> connection);
  bool WriteAll(int fd, std::string_view data);

  FarmServerOptions options_;
  Processor processor_;
  Log log_;
  PauseTimer timer_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> waiting_{0};
  std::thread accept_thread_;
  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  size_t threads_ = 0;
};

}  // namespace kavu::loadbalancer
