#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tcp_listener.h"

namespace kavu::client {

// A farm server that answers every connection with one byte a second and never a line end,
// for at most `bytes` bytes (so that a client without an overall deadline is held that long,
// not for ever); then it closes. `start` goes first, at once (a TLS record header, for one).
// Counts the connections it took.
class DrippingPeer {
 public:
  DrippingPeer(const std::string& address, uint16_t port, int bytes = 60, std::string start = "")
      : bytes_(bytes), start_(std::move(start)) {
    listener_ = platform::TcpListener::Bind(address, port);
    if (listener_) accepter_ = std::thread([this] { Accept(); });
  }
  ~DrippingPeer() {
    stop_ = true;
    if (listener_) listener_->Shutdown();
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& t : drips_) t.join();
  }
  bool ok() const { return listener_.has_value(); }
  std::string address() const { return listener_ ? listener_->address() : ""; }
  int port() const { return listener_ ? listener_->port() : 0; }
  int connections() const { return connections_; }

 private:
  void Accept() {
    using namespace std::chrono_literals;
    while (!stop_) {
      std::optional<platform::TcpStream> s = listener_->Accept(50ms);
      if (!s) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      drips_.emplace_back([this, stream = std::move(*s)]() mutable { Drip(stream); });
    }
  }
  void Drip(platform::TcpStream& stream) {
    using namespace std::chrono_literals;
    if (!start_.empty() && !stream.WriteAll(start_, 1s).ok()) return;
    for (int i = 0; i < bytes_ && !stop_; ++i) {
      if (!stream.WriteAll("x", 1s).ok()) return;
      for (int step = 0; step < 20 && !stop_; ++step) std::this_thread::sleep_for(50ms);
    }
  }

  int bytes_;
  std::string start_;
  std::optional<platform::TcpListener> listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::thread> drips_;
  std::thread accepter_;
};

}  // namespace kavu::client
