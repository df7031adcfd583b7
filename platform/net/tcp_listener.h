#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/machine_address.h"
#include "platform/net/tcp_stream.h"

namespace kavu::platform {

// A listening TCP socket bound to one numeric address ("127.0.0.11", "0.0.0.0", "::1") with
// SO_REUSEADDR. Move-only; closes its socket when destroyed.
class TcpListener {
 public:
  // Port 0 picks a free port (see port()). nullopt when the address is not numeric or cannot
  // be bound; `error` then says why.
  static std::optional<TcpListener> Bind(const std::string& address, uint16_t port,
                                         int backlog = 64, std::string* error = nullptr);
  // The same for a service of a machine: `address` as its settings give it, mapped by `rule`.
  static std::optional<TcpListener> Bind(const AddressRule& rule, const std::string& address,
                                         uint16_t port, int backlog = 64,
                                         std::string* error = nullptr);
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next connection, or nullopt when none came within `timeout` or the listener was shut
  // down.
  std::optional<TcpStream> Accept(std::chrono::milliseconds timeout);

  // The next connection that is already waiting, without waiting for one: for a caller that
  // watches fd() itself. nullopt when none is waiting; `error` is then set when the system
  // refused one (out of descriptors or memory), so that the caller can back off. With
  // `nonblocking` the stream's socket is non-blocking.
  std::optional<TcpStream> TryAccept(std::string* error = nullptr, bool nonblocking = false);

  // Wakes a thread blocked in Accept and makes every later Accept fail at once. Safe to call
  // from another thread while Accept runs; the socket is closed by the destructor.
  void Shutdown();

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  TcpListener(int fd, std::string address, uint16_t port)
      : fd_(fd), address_(std::move(address)), port_(port) {}
  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
};

}  // namespace kavu::platform
