#include "platform/termsrv/connection_request.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/base/byte_reader.h"

namespace kavu::platform {

namespace {

constexpr size_t kTpktHeader = 4;
constexpr size_t kX224Header = 7;  // LI, CR code, dst-ref, src-ref, class
constexpr size_t kNegRequest = 8;
constexpr size_t kMaxRequest = 4096;

uint8_t Byte(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

}  // namespace

RequestParse ParseConnectionRequest(std::string_view bytes, uint32_t* requested_protocols) {
  if (bytes.size() < kTpktHeader) return RequestParse::kIncomplete;
  if (Byte(bytes, 0) != 3) return RequestParse::kInvalid;
  size_t length = static_cast<size_t>(Byte(bytes, 2)) << 8 | Byte(bytes, 3);
  if (length < kTpktHeader + kX224Header || length > kMaxRequest) return RequestParse::kInvalid;
  if (bytes.size() < length) return RequestParse::kIncomplete;
  std::string_view pdu = bytes.substr(0, length);
  size_t li = Byte(pdu, 4);
  if (li + 5 != length || (Byte(pdu, 5) & 0xF0) != 0xE0) return RequestParse::kInvalid;

  std::string_view rest = pdu.substr(kTpktHeader + kX224Header);
  // A cookie or routing token ends with CR LF.
  if (!rest.empty() && Byte(rest, 0) != 0x01) {
    size_t crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) return RequestParse::kInvalid;
    rest.remove_prefix(crlf + 2);
  }
  *requested_protocols = kProtocolRdp;
  if (rest.empty()) return RequestParse::kComplete;
  if (rest.size() < kNegRequest || Byte(rest, 0) != 0x01 || Byte(rest, 2) != 8 ||
      Byte(rest, 3) != 0)
    return RequestParse::kInvalid;
  *requested_protocols = *ByteReader(rest).U32(4);
  return RequestParse::kComplete;
}

std::optional<uint32_t> PeekRequestedProtocols(int fd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + timeout;
  std::string buffer(kMaxRequest, '\0');
  // Peeked bytes stay readable: poll waits for as many bytes as the request still needs (the
  // socket's low-water mark), or for the client's end, instead of looking again and again.
  int low_water = 1;
  auto set_low_water = [&](int bytes) {
    if (bytes == low_water) return true;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0) return false;
    low_water = bytes;
    return true;
  };
  std::optional<uint32_t> result;
  size_t seen_before = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) break;
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const std::string_view seen(buffer.data(), static_cast<size_t>(n));
    uint32_t protocols = 0;
    RequestParse parse = ParseConnectionRequest(seen, &protocols);
    if (parse == RequestParse::kComplete) result = protocols;
    if (parse != RequestParse::kIncomplete) break;
    // The client ended its side with half a request: it will never be whole.
    if ((p.revents & (POLLRDHUP | POLLHUP)) != 0) break;
    const size_t need = seen.size() < kTpktHeader
                            ? kTpktHeader
                            : (static_cast<size_t>(Byte(seen, 2)) << 8 | Byte(seen, 3));
    // Where the mark does not hold poll back (not every socket type heeds it), pause.
    if (!set_low_water(static_cast<int>(need)) || seen.size() == seen_before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    seen_before = seen.size();
  }
  set_low_water(1);
  return result;
}

}  // namespace kavu::platform
