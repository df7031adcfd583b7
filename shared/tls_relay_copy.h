#pragma once

#include <openssl/ssl.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// What the relay service and the client's TLS tunnel share: the diagnostic log writer, the
// TLS handshake with a time-out and the loop that copies bytes between a TLS connection and a
// plain TCP socket.

namespace kavu {

// The diagnostic log of the relay service and of the client's tunnel. A line is written only
// when the file exists already (an administrator switches logging on by creating it); the
// file is opened, appended to and closed for every line. A line that cannot be written is
// dropped.
class RelayLog {
 public:
  RelayLog(std::filesystem::path file, std::string separator)
      : file_(std::move(file)), separator_(std::move(separator)) {}

  // WriteRelayLog: short date, " ", long time, the separator, the message.
  void Write(std::string_view message) const;

  // The line for `message` at `when`, local time, without the line end.
  std::string FormatLine(std::chrono::system_clock::time_point when,
                         std::string_view message) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::string separator_;
};

inline constexpr std::string_view kWendraLogFile = "kavussldebug.txt";
inline constexpr std::string_view kWendraLogSeparator = "> ";
inline constexpr std::string_view kTavikLogFile = "tavik.txt";
inline constexpr std::string_view kTavikLogSeparator = " >  ";

// The text of the first error on this thread's OpenSSL error queue (cleared), else of errno,
// else `fallback`.
std::string TlsErrorText(std::string_view fallback = "unknown error");

// SSL_set_fd for the relay's sockets: sends never raise SIGPIPE, so a peer that vanished is an
// error like any other. The socket stays the caller's to close. False when out of memory.
bool SetTlsSocket(SSL* tls, int fd);

// Runs the handshake of `tls` (whose role SSL_set_accept_state or SSL_set_connect_state has
// set) over its non-blocking socket. Ends with false when `limit` passes, when `stop_fd`
// (if not -1) becomes readable or on any error but an interruption; `error` then says why.
bool TlsHandshake(SSL* tls, std::chrono::milliseconds limit, int stop_fd, std::string* error);

// Puts a TCP socket into non-blocking mode, sends small blocks without delay and turns TCP
// keep-alive on, so that a connection to a peer that vanished ends within minutes instead of
// holding its thread. False on error.
bool PrepareRelaySocket(int fd);

struct RelayCopyOptions {
  // Becomes readable when every loop should end (an eventfd or the read end of a pipe); -1
  // for none.
  int stop_fd = -1;
  // How long one PumpOnce waits for traffic before it returns to be called again. An idle
  // connection is never closed by the loop.
  std::chrono::milliseconds pump_timeout{120000};
};

enum class RelayCopyEnd {
  kRunning,
  kTlsClosed,    // the TLS peer closed its side
  kPlainClosed,  // the plain peer closed its side
  kTlsError,
  kPlainError,
  kStopped,  // stop_fd became readable
};

struct RelayCopyResult {
  RelayCopyEnd end = RelayCopyEnd::kRunning;
  uint64_t tls_to_plain = 0;  // bytes delivered to the plain socket
  uint64_t plain_to_tls = 0;  // bytes delivered to the TLS layer
  std::string error;          // for the two error ends
};

// Copies bytes unchanged both ways between a TLS connection whose handshake is done and a
// plain TCP socket. Both sockets are switched to non-blocking mode. Blocks of at most 16384
// bytes go one at a time in each direction; a block is read from one side only when the
// previous one has all been handed to the other, so order and back-pressure are kept. The
// socket is waited on only when the TLS layer holds no decrypted data; interrupted calls are
// retried and any other error ends the loop. A closed peer ends it.
class TlsRelayPump {
 public:
  static constexpr size_t kBlockSize = 16384;

  TlsRelayPump(SSL* tls, int plain_fd, RelayCopyOptions options = {});

  // Moves bytes until the connection ends (false) or until a whole pump time-out passed
  // without traffic (true: call again).
  bool PumpOnce();
  // PumpOnce until it returns false.
  const RelayCopyResult& Run();

  const RelayCopyResult& result() const { return result_; }

 private:
  struct Block {
    std::array<char, kBlockSize> data;
    size_t len = 0;
    size_t off = 0;
    bool empty() const { return off == len; }
  };
  enum class Step { kProgress, kBlocked, kEnd };

  Step ReadTls();
  Step WritePlain();
  Step ReadPlain();
  Step WriteTls();
  Step TlsFailure(int ret, short* want);
  Step End(RelayCopyEnd end, std::string error = "");

  SSL* tls_;
  int tls_fd_;
  int plain_fd_;
  RelayCopyOptions options_;
  Block up_;    // TLS to plain
  Block down_;  // plain to TLS
  short up_tls_want_ = POLLIN;
  short down_tls_want_ = POLLOUT;
  RelayCopyResult result_;
};

}  // namespace kavu
