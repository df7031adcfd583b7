/*
 * Provides the relay's log writer, a time-limited TLS handshake, a socket BIO that sends without
 * raising SIGPIPE and the two-way copy loop. The log writer appends one time-stamped line to a
 * file only when it already exists. The handshake retries SSL_do_handshake, polling the socket and
 * an optional stop descriptor until a deadline. TlsRelayPump holds one block per direction.
 * PumpOnce runs its four steps until none moves data, then polls only for what the blocked steps
 * need, plus the stop descriptor. TlsFailure maps OpenSSL results onto those steps and onto the
 * end reasons.
 */
#include "shared/tls_relay_copy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/machine/path_map.h"

namespace kavu {

namespace {

// Keep-alive probing: a peer silent for two minutes is probed every 30 s and given up after
// four unanswered probes.
constexpr int kKeepIdleSeconds = 120;
constexpr int kKeepIntervalSeconds = 30;
constexpr int kKeepCount = 4;

// EAGAIN and EWOULDBLOCK may differ on some systems, so both are checked.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A socket BIO that sends with MSG_NOSIGNAL: the library's own writes with write(), which
// raises SIGPIPE when the peer has gone. The socket is not closed with the BIO.
int SocketWrite(BIO* bio, const char* data, int len) {
  // Stale retry flags are cleared first; setting the retry flag on EAGAIN or EINTR makes
  // SSL_get_error report WANT_WRITE instead of a syscall error.
  BIO_clear_retry_flags(bio);
  ssize_t n = send(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (WouldBlock(errno) || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int SocketRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  // A return of 0 is end of file, which the TLS layer sees as the peer closing.
  ssize_t n = recv(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(len), 0);
  if (n < 0 && (WouldBlock(errno) || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long SocketCtrl(BIO* bio, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      // The descriptor is kept as an integer in the BIO's data pointer, so nothing is allocated
      // and nothing needs freeing.
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD: {
      // Before BIO_C_SET_FD the BIO has no descriptor, so -1 is returned.
      if (BIO_get_init(bio) == 0) return -1;
      int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    // Writes go straight to the socket with no buffering, so a flush always succeeds.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      (void)num;
      return 0;
  }
}

const BIO_METHOD* SocketMethod() {
  // Built once on first use; a function-local static is initialized only once, even across
  // threads, and is never freed.
  static BIO_METHOD* method = [] {
    // The descriptor type flag lets SSL_get_fd find this BIO and ask it for the socket through
    // BIO_C_GET_FD.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "kavu relay socket");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketCtrl);
    return m;
  }();
  return method;
}

}  // namespace

std::string RelayLog::FormatLine(std::chrono::system_clock::time_point when,
                                 std::string_view message) const {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  // The stamp takes 19 characters, well within the 40-byte buffer.
  std::strftime(stamp, sizeof stamp, "%d/%m/%Y %H:%M:%S", &tm);
  std::string line(stamp);
  line += separator_;
  line += message;
  return line;
}

void RelayLog::Write(std::string_view message) const {
  // Opening without O_CREAT keeps the rule that only an existing file is written; one write
  // per line keeps the lines of several threads apart.
  // File names compare without regard to case, as on the system the log was made for.
  std::filesystem::path file =
      platform::MatchComponent(file_.parent_path(), file_.filename().string());
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A missing file, or one that cannot be opened, drops the line silently.
  if (fd < 0) return;
  std::string line = FormatLine(std::chrono::system_clock::now(), message) + "\r\n";
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  close(fd);
}

std::string TlsErrorText(std::string_view fallback) {
  // The OpenSSL queue wins over errno; clearing it keeps leftover entries from being reported by a
  // later call.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
  }
  // Callers set errno to 0 before the failing call, so a stale value is not taken for this error.
  if (errno != 0) return std::strerror(errno);
  return std::string(fallback);
}

bool TlsHandshake(SSL* tls, std::chrono::milliseconds limit, int stop_fd, std::string* error) {
  auto fail = [error](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  int fd = SSL_get_fd(tls);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Both are cleared before each attempt, so the checks that follow see only this attempt's
    // errors.
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(tls);
    if (ret == 1) return true;
    int err = SSL_get_error(tls, ret);
    short want;
    if (err == SSL_ERROR_WANT_READ) {
      want = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      want = POLLOUT;
    } else if (err == SSL_ERROR_SYSCALL && errno == EINTR) {
      continue;
    } else if ((err == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) ||
               ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return fail("connection closed by peer");
    } else {
      return fail(TlsErrorText("handshake failed"));
    }
    for (;;) {
      // Time left is recomputed on every pass, so interrupted polls do not stretch the limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("handshake timed out");
      pollfd p[2] = {{fd, want, 0}, {stop_fd, POLLIN, 0}};
      // With stop_fd -1 only the socket entry is polled.
      int n = poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::strerror(errno));
      // The stop is checked before socket readiness, so it wins when both are ready.
      if (stop_fd >= 0 && (p[1].revents & POLLIN) != 0) return fail("stopped");
      // On n == 0 the loop goes round again, finds no time left and fails with the time-out.
      if (n > 0) break;
    }
  }
}

bool SetTlsSocket(SSL* tls, int fd) {
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) return false;
  // The socket is passed by pointer to SocketCtrl; the close flag is ignored there, so the BIO
  // never closes the socket.
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // One BIO serves for both reading and writing; the SSL object owns it and frees it with itself.
  SSL_set_bio(tls, bio, bio);
  return true;
}

bool PrepareRelaySocket(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int on = 1;
  // A silent peer is given up after 120 + 4 × 30 = 240 s without an answer.
  int idle = kKeepIdleSeconds, interval = kKeepIntervalSeconds, count = kKeepCount;
  // Blocks go out as soon as they are read: no waiting for the peer's acknowledgement.
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

TlsRelayPump::TlsRelayPump(SSL* tls, int plain_fd, RelayCopyOptions options)
    : tls_(tls), tls_fd_(SSL_get_fd(tls)), plain_fd_(plain_fd), options_(options) {
  // A descriptor whose flags cannot be read (such as -1 from SSL_get_fd) is left as it is.
  for (int fd : {tls_fd_, plain_fd_}) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  // A write that stopped part-way is retried from where it stopped.
  SSL_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsRelayPump::Step TlsRelayPump::End(RelayCopyEnd end, std::string error) {
  // PumpOnce checks result_.end first, so once it is set every later call returns false.
  result_.end = end;
  result_.error = std::move(error);
  return Step::kEnd;
}

TlsRelayPump::Step TlsRelayPump::TlsFailure(int ret, short* want) {
  // Saved before SSL_get_error, which may change errno.
  int saved_errno = errno;
  int err = SSL_get_error(tls_, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      *want = POLLIN;
      return Step::kBlocked;
    case SSL_ERROR_WANT_WRITE:
      *want = POLLOUT;
      return Step::kBlocked;
    case SSL_ERROR_ZERO_RETURN:
      return End(RelayCopyEnd::kTlsClosed);
    case SSL_ERROR_SYSCALL:
      // EINTR counts as progress, so the copy steps run again instead of waiting.
      if (saved_errno == EINTR) return Step::kProgress;
      // End of file with nothing queued means the peer dropped the connection; it ends as a closed
      // TLS peer, not as an error.
      if (saved_errno == 0 && ERR_peek_error() == 0) return End(RelayCopyEnd::kTlsClosed);
      errno = saved_errno;
      return End(RelayCopyEnd::kTlsError, TlsErrorText());
    default: {
      // A peer that drops the TCP connection without close_notify is a closed peer too.
      unsigned long code = ERR_peek_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return End(RelayCopyEnd::kTlsClosed);
      }
      // errno is cleared so that TlsErrorText reports the queue or "TLS error", not a stale errno.
      errno = 0;
      return End(RelayCopyEnd::kTlsError, TlsErrorText("TLS error"));
    }
  }
}

TlsRelayPump::Step TlsRelayPump::ReadTls() {
  ERR_clear_error();
  errno = 0;
  // Called only when up_ is empty; at most one block is read.
  int n = SSL_read(tls_, up_.data.data(), static_cast<int>(kBlockSize));
  if (n > 0) {
    up_.len = static_cast<size_t>(n);
    up_.off = 0;
    return Step::kProgress;
  }
  return TlsFailure(n, &up_tls_want_);
}

TlsRelayPump::Step TlsRelayPump::WritePlain() {
  ssize_t n = send(plain_fd_, up_.data.data() + up_.off, up_.len - up_.off, MSG_NOSIGNAL);
  if (n > 0) {
    up_.off += static_cast<size_t>(n);
    result_.tls_to_plain += static_cast<uint64_t>(n);
    return Step::kProgress;
  }
  // An interrupted send counts as progress, so it is tried again at once.
  if (n < 0 && errno == EINTR) return Step::kProgress;
  if (n < 0 && WouldBlock(errno)) return Step::kBlocked;
  // A send that returns 0 is reported as EPIPE.
  return End(RelayCopyEnd::kPlainError, std::strerror(n < 0 ? errno : EPIPE));
}

TlsRelayPump::Step TlsRelayPump::ReadPlain() {
  ssize_t n = recv(plain_fd_, down_.data.data(), kBlockSize, 0);
  if (n > 0) {
    down_.len = static_cast<size_t>(n);
    down_.off = 0;
    return Step::kProgress;
  }
  // Reached only when down_ is empty, so every byte read earlier has already gone to the TLS layer
  // before the loop ends.
  if (n == 0) return End(RelayCopyEnd::kPlainClosed);
  if (errno == EINTR) return Step::kProgress;
  if (WouldBlock(errno)) return Step::kBlocked;
  return End(RelayCopyEnd::kPlainError, std::strerror(errno));
}

TlsRelayPump::Step TlsRelayPump::WriteTls() {
  ERR_clear_error();
  errno = 0;
  int n = SSL_write(tls_, down_.data.data() + down_.off, static_cast<int>(down_.len - down_.off));
  if (n > 0) {
    down_.off += static_cast<size_t>(n);
    result_.plain_to_tls += static_cast<uint64_t>(n);
    return Step::kProgress;
  }
  // The want is kept per direction, so a write that needs a read waits for POLLIN.
  return TlsFailure(n, &down_tls_want_);
}

bool TlsRelayPump::PumpOnce() {
  if (result_.end != RelayCopyEnd::kRunning) return false;
  for (;;) {
    // Move what can be moved without waiting. A read on the TLS side comes before every wait,
    // so data that the TLS layer has decrypted already is never left waiting for the socket.
    bool progress = true;
    // Repeats the four steps until a full pass moves nothing. For example, one 100-byte record
    // fills up_, is sent whole, then ReadTls blocks on WANT_READ, and the next pass ends the loop.
    while (progress) {
      progress = false;
      Step s;
      if (up_.empty()) {
        if ((s = ReadTls()) == Step::kEnd) return false;
        progress |= s == Step::kProgress;
      }
      if (!up_.empty()) {
        if ((s = WritePlain()) == Step::kEnd) return false;
        progress |= s == Step::kProgress;
      }
      if (down_.empty()) {
        if ((s = ReadPlain()) == Step::kEnd) return false;
        progress |= s == Step::kProgress;
      }
      if (!down_.empty()) {
        if ((s = WriteTls()) == Step::kEnd) return false;
        progress |= s == Step::kProgress;
      }
    }

    // The TLS socket is waited on for whichever TLS step is blocked. The plain socket is waited on
    // for POLLOUT while up_ holds data and for POLLIN while down_ is empty.
    short tls_events = static_cast<short>(up_.empty() ? up_tls_want_ : 0);
    if (!down_.empty()) tls_events = static_cast<short>(tls_events | down_tls_want_);
    short plain_events = static_cast<short>(up_.empty() ? 0 : POLLOUT);
    if (down_.empty()) plain_events = static_cast<short>(plain_events | POLLIN);
    // A socket not waited on is left out, so that its hang-up cannot wake the wait again and
    // again while the other side is slow.
    pollfd p[3] = {{tls_events != 0 ? tls_fd_ : -1, tls_events, 0},
                   {plain_events != 0 ? plain_fd_ : -1, plain_events, 0},
                   {options_.stop_fd, POLLIN, 0}};
    int n = poll(p, 3, static_cast<int>(options_.pump_timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      End(RelayCopyEnd::kPlainError, std::strerror(errno));
      return false;
    }
    // A stop is checked before anything else that poll reported.
    if (options_.stop_fd >= 0 && (p[2].revents & POLLIN) != 0) {
      End(RelayCopyEnd::kStopped);
      return false;
    }
    // n == 0 means the whole time-out passed without an event; n > 0 returns to the copy steps.
    if (n == 0) return true;
  }
}

const RelayCopyResult& TlsRelayPump::Run() {
  // The body is empty because PumpOnce does all the work; the returned reference lives as long as
  // the pump.
  while (PumpOnce()) {
  }
  return result_;
}

}  // namespace kavu
