#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tcp_listener.h"

namespace kavu::testing {

// A farm command peer on a real loopback address: every connection gets one line read (up to CR
// or LF) and the bytes `handler` returns written back, then the connection is closed. The
// handler adds the NUL itself, so that a test can leave it out or stop midway. One thread per
// connection, all joined when the peer goes.
class FakeFarmPeer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;

  FakeFarmPeer(const std::string& address, uint16_t port, Handler handler)
      : handler_(std::move(handler)) {
    std::string error;
    auto listener = platform::TcpListener::Bind(address, port, 64, &error);
    if (!listener) throw std::runtime_error("cannot listen on " + address + ": " + error);
    listener_.emplace(std::move(*listener));
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeFarmPeer() {
    stopping_ = true;
    listener_->Shutdown();
    accept_thread_.join();
    // Joined without the lock: a connection thread takes it to record its line.
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (std::thread& t : connections) t.join();
  }
  FakeFarmPeer(const FakeFarmPeer&) = delete;
  FakeFarmPeer& operator=(const FakeFarmPeer&) = delete;

  uint16_t port() const { return listener_->port(); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Addresses the connections came from.
  std::vector<std::string> senders() const {
    std::lock_guard lock(mutex_);
    return senders_;
  }

  // The reply text with its NUL.
  static std::string Reply(const std::string& text) { return text + std::string(1, '\0'); }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      std::optional<platform::TcpStream> stream = listener_->Accept(std::chrono::milliseconds(100));
      if (!stream) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back(
          [this, s = std::make_shared<platform::TcpStream>(std::move(*stream))] { Serve(*s); });
    }
  }
  void Serve(platform::TcpStream& stream) {
    std::string line;
    platform::IoResult read =
        stream.ReadUntil(line, "\r\n", 1 << 20, std::chrono::milliseconds(5000));
    if (!read.ok()) return;
    line.pop_back();
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      senders_.push_back(stream.PeerAddress());
    }
    std::string reply = handler_(line);
    stream.WriteAll(reply, std::chrono::milliseconds(5000));
  }

  Handler handler_;
  std::optional<platform::TcpListener> listener_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<std::string> lines_;
  std::vector<std::string> senders_;
};

}  // namespace kavu::testing
