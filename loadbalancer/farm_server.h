#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "loadbalancer/client_connection.h"
#include "loadbalancer/pause_timer.h"
#include "platform/net/poller.h"
#include "platform/net/tcp_listener.h"
#include "shared/farm_protocol.h"

namespace kavu::loadbalancer {

struct FarmServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = kFarmCommandPort;  // 0 takes a free port
  int backlog = 1024;
  // The server keeps the connection this long after each reply.
  std::chrono::milliseconds reply_pause{2000};
  // A connection that has not sent a complete line by then is closed without a reply.
  std::chrono::milliseconds line_timeout{60000};
  // A reply that cannot be written by then is dropped.
  std::chrono::milliseconds write_timeout{60000};
  // A line longer than this closes the connection without a reply.
  size_t max_line = 64 * 1024;
  // Connections waiting for their reply. At the cap the one that has waited longest without a
  // whole line makes room for a new one; when every one has sent its line the new one is closed.
  size_t max_connections = 512;
  // Of those, connections from one client address. One beyond it waits, unread, for a place
  // of its address: a place frees when a connection of the address goes into its pause or
  // closes, or when the address's oldest connection without a whole line has had
  // `silent_grace`, which then makes room. At most `max_connections` wait so.
  size_t max_per_address = 64;
  std::chrono::milliseconds silent_grace{1000};
};

// The listener of the farm command protocol. One reader thread accepts and collects the lines
// of every connection on an epoll set, so that a connection that sends nothing costs no
// thread; a connection with a whole line gets a thread of its own for its commands, and the
// pause after each reply is served by a PauseTimer. A request is bytes up to CR or LF; the
// reply is the processor's text and one NUL byte, written at once; a processor that gives
// no text closes the connection without a reply.
class FarmServer {
  using SteadyTime = std::chrono::steady_clock::time_point;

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

  uint16_t port() const { return listener_ ? listener_->port() : 0; }
  // Connections waiting for their reply (for their line or for the handler), and those
  // waiting out a pause.
  size_t waiting() const;
  size_t pausing() const { return timer_.held(); }
  // Connections waiting for a place of their address.
  size_t queued() const { return queued_; }

 private:
  // What the reader keeps of a connection without a whole line; `age` is its place in
  // `oldest_`, which is accept order and so also the order of the line deadlines.
  struct Reading {
    std::unique_ptr<ClientConnection> connection;
    std::list<uint64_t>::iterator age;
  };
  using Queue = std::deque<std::unique_ptr<ClientConnection>>;

  void ReaderLoop();
  void AcceptWaiting();
  void Admit(std::unique_ptr<ClientConnection> connection);
  void StartReading(std::unique_ptr<ClientConnection> connection);
  // Gives the queued connections of an address the places it has, or makes them.
  void ServeQueue(const std::string& address, SteadyTime now);
  void ServeQueues();
  // When the reader next has to look at the queues.
  std::optional<SteadyTime> QueuesDue(SteadyTime now) const;
  // The connection that has waited longest without a line, of `address` or of any address.
  std::optional<uint64_t> OldestReading(const std::string* address) const;
  void ReadFrom(uint64_t id);
  std::unique_ptr<ClientConnection> StopReading(uint64_t id);
  void CloseTimedOut();

  size_t Counted(const std::string& address) const;
  // A connection leaves the count when it goes into its pause and comes back with a resume.
  void Count(const std::string& address);
  void Uncount(const std::string& address);

  void Spawn(std::unique_ptr<ClientConnection> connection);
  void Answer(std::unique_ptr<ClientConnection> connection);

  FarmServerOptions options_;
  Processor processor_;
  Log log_;
  PauseTimer timer_;
  std::optional<platform::TcpListener> listener_;
  platform::Poller poller_;
  std::atomic<bool> stopping_{false};
  std::thread reader_thread_;

  // The reader thread's own.
  std::unordered_map<uint64_t, Reading> reading_;
  std::list<uint64_t> oldest_;
  uint64_t next_id_ = 2;
  std::string* read_buffer_ = nullptr;
  std::chrono::steady_clock::time_point accept_paused_until_{};
  // Connections beyond their address's share, in accept order per address.
  std::map<std::string, Queue> queues_;
  std::atomic<size_t> queued_{0};

  mutable std::mutex counts_mutex_;
  size_t counted_ = 0;
  std::unordered_map<std::string, size_t> per_address_;

  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  size_t threads_ = 0;
};

}  // namespace kavu::loadbalancer
