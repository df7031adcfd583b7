#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavu::platform {

enum class IoStatus {
  kOk,       // data moved
  kClosed,   // the peer ended the stream (orderly end of file)
  kTimeout,  // nothing within the time allowed
  kError,    // the connection failed (reset, broken pipe, ...)
};

struct IoResult {
  IoStatus status = IoStatus::kError;
  size_t bytes = 0;
  bool ok() const { return status == IoStatus::kOk; }
};

// A connected, blocking stream socket with a time-out on every operation. Owns its descriptor
// and closes it when destroyed. Move-only. Any stream socket may be wrapped (tests hand one end
// of a socketpair).
class TcpStream {
 public:
  explicit TcpStream(int fd);
  ~TcpStream();
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Writes every byte of `data` within `timeout` overall. kOk with bytes == data.size(), or
  // the failure with the count written so far.
  IoResult WriteAll(std::string_view data, std::chrono::milliseconds timeout);

  // Waits up to `timeout` for data and reads what is there, at most `size` bytes.
  IoResult ReadSome(char* buffer, size_t size, std::chrono::milliseconds timeout);

  // Appends to `out` up to and including the first byte that is one of `terminators`, within
  // `timeout` overall. kOk when a terminator came; kClosed when the peer ended first (what came
  // is kept in `out`); kError also when more than `max_bytes` came without a terminator. Bytes
  // read past the terminator are kept for the next read.
  IoResult ReadUntil(std::string& out, std::string_view terminators, size_t max_bytes,
                     std::chrono::milliseconds timeout);

  // Reads until the peer ends the stream, at most `max_bytes` (kError beyond), within `timeout`.
  IoResult ReadToEnd(std::string& out, size_t max_bytes, std::chrono::milliseconds timeout);

  // Sends the end of the stream to the peer; reading goes on.
  void ShutdownWrite();
  void Close();

  bool is_open() const { return fd_ >= 0; }
  // The descriptor, for poll() or a TLS layer; the stream still owns it. Bytes that ReadUntil
  // read ahead are not in the descriptor any more (see buffered()).
  int fd() const { return fd_; }
  size_t buffered() const { return pending_.size(); }

  // Numeric address and port of either end ("" and 0 when unknown, as for a socketpair).
  std::string PeerAddress() const;
  uint16_t PeerPort() const;
  std::string LocalAddress() const;
  uint16_t LocalPort() const;

 private:
  IoResult ReadBefore(char* buffer, size_t size, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

}  // namespace kavu::platform
