#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/net/tcp_connector.h"

namespace kavu::testing {

// A connector that reaches no network. A host:port registered with Serve() connects to one end
// of a socketpair whose other end goes to the handler (which may keep it, answer on it from a
// thread, or close it); every other target fails with `refuse_with`. Records each attempt.
class FakeTcpConnector final : public platform::TcpConnector {
 public:
  using Handler = std::function<void(platform::TcpStream peer)>;
  struct Attempt {
    std::string host;
    uint16_t port;
    std::chrono::milliseconds timeout;
  };
  platform::ConnectError refuse_with = platform::ConnectError::kRefused;

  void Serve(const std::string& host, uint16_t port, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[Key(host, port)] = std::move(handler);
  }
  std::optional<platform::TcpStream> Connect(const std::string& host, uint16_t port,
                                             std::chrono::milliseconds timeout,
                                             platform::ConnectError* error = nullptr) override {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      attempts_.push_back({host, port, timeout});
      auto it = handlers_.find(Key(host, port));
      if (it != handlers_.end()) handler = it->second;
    }
    int fds[2];
    if (!handler || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      if (error != nullptr) *error = refuse_with;
      return std::nullopt;
    }
    if (error != nullptr) *error = platform::ConnectError::kNone;
    handler(platform::TcpStream(fds[1]));
    return platform::TcpStream(fds[0]);
  }
  std::vector<Attempt> attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  static std::string Key(const std::string& host, uint16_t port) {
    return platform::ToUpperAscii(host) + ":" + std::to_string(port);
  }
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<Attempt> attempts_;
};

}  // namespace kavu::testing
