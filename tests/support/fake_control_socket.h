#pragma once

// A terminal server's control socket that answers every request with a connect state, counting
// the requests, and the environment entries a session's program finds it by.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/sessions/seqpacket.h"
#include "platform/sessions/session_control_protocol.h"
#include "platform/sessions/session_table.h"

namespace kavu::testing {

class FakeControlSocket {
 public:
  explicit FakeControlSocket(const platform::Machine& machine) {
    std::string error;
    fd_ = platform::ListenSeqPacket(platform::ControlSocketPath(machine), std::nullopt, &error);
    ok_ = fd_ >= 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~FakeControlSocket() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  FakeControlSocket(const FakeControlSocket&) = delete;
  FakeControlSocket& operator=(const FakeControlSocket&) = delete;

  bool listening() const { return ok_; }
  int queries() const { return queries_; }
  void set_state(platform::ConnectState state) { state_ = static_cast<uint32_t>(state); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      pollfd q{c, POLLIN, 0};
      std::string request;
      if (poll(&q, 1, 10000) > 0 && platform::ReceiveDatagram(c, &request)) {
        ++queries_;
        std::string reply(1, static_cast<char>(platform::ControlStatus::kOk));
        platform::AppendU32(&reply, state_);
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::atomic<uint32_t> state_{0};
  std::thread thread_;
};

// Sets an environment entry for the life of the object, then puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kavu::testing
