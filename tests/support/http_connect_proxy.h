#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tcp_listener.h"
#include "tests/support/fake_resolver.h"

namespace kavu::testing {

// An HTTP proxy on a loopback address that opens the tunnel each CONNECT asks for and copies
// bytes both ways. With a user it asks for Basic authentication: a request that does not carry
// exactly that user and password is answered 407 and closed. Every connection is served on a
// thread of its own; all are ended and joined when the proxy goes.
class HttpConnectProxy {
 public:
  HttpConnectProxy(const std::string& address, std::string user, std::string password);
  ~HttpConnectProxy();
  HttpConnectProxy(const HttpConnectProxy&) = delete;
  HttpConnectProxy& operator=(const HttpConnectProxy&) = delete;

  bool ok() const { return listener_.has_value(); }
  uint16_t port() const { return listener_ ? listener_->port() : 0; }
  // Names the proxy resolves for a CONNECT; numeric addresses need none.
  FakeResolver& hosts() { return hosts_; }

  // The target of every CONNECT that passed the check ("host:port"), and the number refused.
  std::vector<std::string> tunnels() const;
  int refused() const { return refused_; }

 private:
  void Accept();
  void Serve(platform::TcpStream client);

  std::optional<platform::TcpListener> listener_;
  const std::string authorization_;  // the header line it asks for; empty: none
  FakeResolver hosts_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> tunnels_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace kavu::testing
