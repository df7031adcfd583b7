/*
 * Serve runs on its own thread from construction until the destructor sets stop_ and joins it. It
 * polls the listening socket with a 20 ms timeout, so stop_ is noticed within about that time.
 * Each accepted connection gets at most one reply and is then closed.
 */
#pragma once

// A terminal server's control socket that answers every request with a connect state, counting
// the requests.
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
#include "tests/support/scoped_environment.h"

namespace kavu::testing {

class FakeControlSocket {
 public:
  explicit FakeControlSocket(const platform::Machine& machine) {
    std::string error;
    // Any error text is dropped. On failure, listening() reports false and no thread is started.
    fd_ = platform::ListenSeqPacket(platform::ControlSocketPath(machine), std::nullopt, &error);
    ok_ = fd_ >= 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~FakeControlSocket() {
    stop_ = true;
    // The thread is joined before the socket is closed, so Serve never polls a closed descriptor.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  FakeControlSocket(const FakeControlSocket&) = delete;
  FakeControlSocket& operator=(const FakeControlSocket&) = delete;

  bool listening() const { return ok_; }
  int queries() const { return queries_; }
  // The value is atomic, so it can change while Serve runs; the next reply carries it.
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
      // A client that sends nothing within 10 seconds is closed unanswered and is not counted.
      if (poll(&q, 1, 10000) > 0 && platform::ReceiveDatagram(c, &request)) {
        ++queries_;
        // The reply is one status byte, kOk, followed by the state written by AppendU32.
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

}  // namespace kavu::testing
