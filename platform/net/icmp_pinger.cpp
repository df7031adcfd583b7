/*
 * Sends one IPv4 ICMP echo request and waits for the matching reply, timing the round trip on the
 * steady clock. A raw socket is tried first and a datagram ICMP socket second. The raw flag
 * decides whether each reply starts with an IP header to skip and whether the identifier is
 * compared. Replies are matched on type, source, sequence and random payload, and any other reply
 * is read and dropped until the deadline. kCannotSend comes back when no socket opens, the address
 * is not IPv4, or sending is refused for permission, so that a fallback pinger can take over.
 */
#include "platform/net/icmp_pinger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kavu::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kPayloadSize = 16;

// Owns fd and closes it at scope end; raw records that the descriptor is a SOCK_RAW socket.
struct IcmpSocket {
  int fd = -1;
  bool raw = false;
  ~IcmpSocket() {
    if (fd >= 0) ::close(fd);
  }
};

IcmpSocket OpenIcmpSocket() {
  IcmpSocket s;
  s.fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s.fd >= 0) {
    s.raw = true;
    return s;
  }
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  return s;
}

// Internet checksum: bytes are summed as big-endian 16-bit words, an odd last byte is padded with
// a zero low byte, carries are folded back into 16 bits, and the complement is put in network
// order. For the words 0x0800 and 0x0001 the sum is 0x0801 and the result is 0xF7FE.
uint16_t Checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2 != 0) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

}  // namespace

bool IcmpPinger::CanSend() { return OpenIcmpSocket().fd >= 0; }

PingResult IcmpPinger::Ping(const std::string& host, std::chrono::milliseconds timeout) {
  std::optional<std::string> numeric = resolver_.Resolve(host);
  // An unknown name counts as no reply rather than cannot-send, so FallbackPinger does not try its
  // second pinger for it.
  if (!numeric) return {PingStatus::kNoReply, {}};
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (inet_pton(AF_INET, numeric->c_str(), &target.sin_addr) != 1) {
    // Only IPv4 echo is sent; other families go to the fallback.
    return {PingStatus::kCannotSend, {}};
  }
  IcmpSocket s = OpenIcmpSocket();
  if (s.fd < 0) return {PingStatus::kCannotSend, {}};

  // A raw socket sees every echo reply of the host; the identifier and a random payload pick
  // out ours. The kernel sets the identifier of a datagram socket itself.
  static thread_local std::mt19937 random{std::random_device{}()};
  uint8_t packet[sizeof(icmphdr) + kPayloadSize] = {};
  auto* header = reinterpret_cast<icmphdr*>(packet);
  uint16_t id = static_cast<uint16_t>(random());
  // The atomic counter gives each ping of this pinger its own sequence number, which wraps to 0
  // after 65535.
  uint16_t sequence = ++sequence_;
  header->type = ICMP_ECHO;
  header->code = 0;
  header->un.echo.id = htons(id);
  header->un.echo.sequence = htons(sequence);
  for (size_t i = 0; i < kPayloadSize; ++i) packet[sizeof(icmphdr) + i] = random() & 0xff;
  // The checksum field is still zero from the packet's zero fill when the sum is taken, as the
  // algorithm requires.
  header->checksum = Checksum(packet, sizeof(packet));

  auto start = SteadyClock::now();
  auto deadline = start + timeout;
  if (::sendto(s.fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof(target)) != static_cast<ssize_t>(sizeof(packet))) {
    // A permission error means the socket opened but may not send here, so the fallback may try;
    // any other send failure is a plain no reply.
    if (errno == EPERM || errno == EACCES) return {PingStatus::kCannotSend, {}};
    return {PingStatus::kNoReply, {}};
  }
  uint8_t reply[1500];
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // A remainder under 1 ms truncates to 0, and poll then returns at once; the loop repeats until
    // the deadline has passed and left turns negative.
    if (left.count() < 0) return {PingStatus::kNoReply, {}};
    pollfd p{s.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A timeout reported while time is still left, because of the truncated milliseconds, loops
      // again; any other poll error ends the ping.
      if (n == 0 && SteadyClock::now() < deadline) continue;
      return {PingStatus::kNoReply, {}};
    }
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    ssize_t got =
        ::recvfrom(s.fd, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) continue;
    size_t offset = 0;
    if (s.raw) {
      if (got < static_cast<ssize_t>(sizeof(iphdr))) continue;
      // The low nibble of the first byte is the IP header length in 32-bit words, so an IHL of 5
      // gives an offset of 20.
      offset = (reply[0] & 0x0f) * 4u;
    }
    // A reply shorter than the sent echo cannot carry the whole payload that is compared below.
    if (static_cast<size_t>(got) < offset + sizeof(packet)) continue;
    const auto* answer = reinterpret_cast<const icmphdr*>(reply + offset);
    if (answer->type != ICMP_ECHOREPLY) continue;
    if (from.sin_addr.s_addr != target.sin_addr.s_addr) continue;
    if (ntohs(answer->un.echo.sequence) != sequence) continue;
    // The kernel rewrites the identifier of a datagram socket, so the id is compared only on raw
    // sockets.
    if (s.raw && ntohs(answer->un.echo.id) != id) continue;
    if (std::memcmp(reply + offset + sizeof(icmphdr), packet + sizeof(icmphdr), kPayloadSize) !=
        0) {
      continue;
    }
    // The round trip is measured from just before sendto to the accepted reply.
    return {PingStatus::kReply,
            std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start)};
  }
}

}  // namespace kavu::platform
