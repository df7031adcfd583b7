/*
 * Encodes, decodes and moves the Winlogon protocol's messages, one message per SOCK_SEQPACKET
 * packet. TypeOf gives the leading type byte and Encoder appends each text with its NUL. Decoding
 * first splits the body into at most four NUL-ended views, then checks the field count and words
 * against the type byte. Send and receive each move one whole packet per call and wipe their
 * buffer afterwards, since a connect packet carries the password.
 */
#include "platform/winlogon/winlogon_protocol.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kavu::platform {

namespace {

// The wire words for desktops and logon replies. Decode compares them exactly, so any other
// spelling or case gives nullopt.
constexpr char kWinlogonDesktop[] = "Winlogon";
constexpr char kDefaultDesktop[] = "Default";
constexpr char kLogonStay[] = "stay";
constexpr char kLogonMoved[] = "moved";
constexpr char kLogonEnded[] = "ended";

// The texts of a packet, split at their NULs. Only views: the password is copied once, into
// its SecretText.
constexpr size_t kMaxFields = 4;
struct Fields {
  std::array<std::string_view, kMaxFields> text;
  size_t count = 0;
};

// Every field must end in a NUL: a trailing text without one, or a fifth field, gives nullopt. An
// empty body gives zero fields. Example: "ab\0\0" gives "ab" and "" (count 2), while "ab\0c" fails
// at "c".
std::optional<Fields> Split(std::string_view body) {
  Fields f;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('\0', at);
    if (end == std::string_view::npos || f.count == kMaxFields) return std::nullopt;
    f.text[f.count++] = body.substr(at, end - at);
    at = end + 1;
  }
  return f;
}

// Writes fields in the same order Decode reads them. The three empty messages add nothing after
// the type byte.
struct Encoder {
  std::string* out;
  void operator()(const WinlogonConnect& m) const {
    Add(m.user);
    Add(m.domain);
    Add(m.password.view());
    Add(m.client_name);
  }
  void operator()(const WinlogonShowDesktop& m) const {
    Add(m.desktop == WinlogonShowDesktop::Desktop::kDefault ? kDefaultDesktop : kWinlogonDesktop);
  }
  void operator()(const WinlogonLoggedOn& m) const {
    Add(m.user);
    Add(m.domain);
  }
  // Every kind that is neither stay nor moved goes out as "ended".
  void operator()(const WinlogonLogonReply& m) const {
    Add(m.kind == WinlogonLogonReply::Kind::kStay    ? kLogonStay
        : m.kind == WinlogonLogonReply::Kind::kMoved ? kLogonMoved
                                                     : kLogonEnded);
    Add(m.display);
  }
  void operator()(const WinlogonDisconnect&) const {}
  void operator()(const WinlogonLogoff&) const {}
  void operator()(const WinlogonLoggedOff&) const {}

  void Add(std::string_view text) const {
    out->append(text);
    out->push_back('\0');
  }
};

// For a connect packet: one type byte, the four texts and their four NULs. Reserving this up front
// means appending never reallocates and leaves no stray password copy. Example: user "a", domain
// "b", password "cd" and client "e" give 1+1+1+2+1+4 = 10.
size_t PacketSize(const WinlogonMessage& m) {
  if (const auto* c = std::get_if<WinlogonConnect>(&m))
    return 1 + c->user.size() + c->domain.size() + c->password.size() + c->client_name.size() + 4;
  // The others hold no secret: a first guess is enough.
  return 64;
}

}  // namespace

WinlogonMessageType TypeOf(const WinlogonMessage& m) {
  struct Type {
    WinlogonMessageType operator()(const WinlogonConnect&) { return WinlogonMessageType::kConnect; }
    WinlogonMessageType operator()(const WinlogonShowDesktop&) {
      return WinlogonMessageType::kDesktop;
    }
    WinlogonMessageType operator()(const WinlogonLoggedOn&) {
      return WinlogonMessageType::kLoggedOn;
    }
    WinlogonMessageType operator()(const WinlogonLogonReply&) {
      return WinlogonMessageType::kLogonReply;
    }
    WinlogonMessageType operator()(const WinlogonDisconnect&) {
      return WinlogonMessageType::kDisconnect;
    }
    WinlogonMessageType operator()(const WinlogonLogoff&) { return WinlogonMessageType::kLogoff; }
    WinlogonMessageType operator()(const WinlogonLoggedOff&) {
      return WinlogonMessageType::kLoggedOff;
    }
  };
  return std::visit(Type{}, m);
}

std::string EncodeWinlogonMessage(const WinlogonMessage& m) {
  std::string out;
  out.reserve(std::max<size_t>(PacketSize(m), 64));
  out.push_back(static_cast<char>(TypeOf(m)));
  std::visit(Encoder{&out}, m);
  return out;
}

// The body is split before the type byte is looked at, so a malformed body fails whatever its
// type. An unknown type byte falls out of the switch to the final nullopt.
std::optional<WinlogonMessage> DecodeWinlogonMessage(std::string_view packet) {
  if (packet.empty() || packet.size() > kMaxWinlogonPacket) return std::nullopt;
  std::optional<Fields> f = Split(packet.substr(1));
  if (!f) return std::nullopt;
  const auto& t = f->text;
  auto count = [&](size_t n) { return f->count == n; };
  switch (static_cast<WinlogonMessageType>(packet[0])) {
    case WinlogonMessageType::kConnect:
      if (!count(4)) return std::nullopt;
      return WinlogonConnect{std::string(t[0]), std::string(t[1]), SecretText(t[2]),
                             std::string(t[3])};
    case WinlogonMessageType::kDesktop:
      if (!count(1)) return std::nullopt;
      if (t[0] == kDefaultDesktop)
        return WinlogonShowDesktop{WinlogonShowDesktop::Desktop::kDefault};
      if (t[0] == kWinlogonDesktop)
        return WinlogonShowDesktop{WinlogonShowDesktop::Desktop::kWinlogon};
      return std::nullopt;
    case WinlogonMessageType::kLoggedOn:
      if (!count(2)) return std::nullopt;
      return WinlogonLoggedOn{std::string(t[0]), std::string(t[1])};
    case WinlogonMessageType::kLogonReply: {
      if (!count(2)) return std::nullopt;
      WinlogonLogonReply r;
      if (t[0] == kLogonStay)
        r.kind = WinlogonLogonReply::Kind::kStay;
      else if (t[0] == kLogonMoved)
        r.kind = WinlogonLogonReply::Kind::kMoved;
      else if (t[0] == kLogonEnded)
        r.kind = WinlogonLogonReply::Kind::kEnded;
      else
        return std::nullopt;
      r.display = std::string(t[1]);
      return r;
    }
    case WinlogonMessageType::kDisconnect:
      if (!count(0)) return std::nullopt;
      return WinlogonDisconnect{};
    case WinlogonMessageType::kLogoff:
      if (!count(0)) return std::nullopt;
      return WinlogonLogoff{};
    case WinlogonMessageType::kLoggedOff:
      if (!count(0)) return std::nullopt;
      return WinlogonLoggedOff{};
  }
  return std::nullopt;
}

bool SendWinlogonMessage(int fd, const WinlogonMessage& m) {
  std::string packet = EncodeWinlogonMessage(m);
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a closed peer show up as an error return instead of SIGPIPE.
    n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // Only an EINTR is retried. A failed or short send returns false, and the packet is wiped either
  // way.
  const bool whole = n == static_cast<ssize_t>(packet.size());
  WipeText(&packet);
  return whole;
}

std::optional<WinlogonMessage> ReceiveWinlogonMessage(int fd) {
  std::string packet(kMaxWinlogonPacket, '\0');
  ssize_t n;
  do {
    n = recv(fd, packet.data(), packet.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  std::optional<WinlogonMessage> m;
  // With MSG_TRUNC, recv reports the packet's real length even when it exceeds the buffer, so n
  // above kMaxWinlogonPacket marks an oversized packet, which is dropped. An n of 0 (peer closed)
  // or an error also gives nullopt.
  if (n > 0 && static_cast<size_t>(n) <= packet.size()) {
    m = DecodeWinlogonMessage(std::string_view(packet.data(), static_cast<size_t>(n)));
  }
  // Cleanses the whole buffer, not just the n bytes received.
  OPENSSL_cleanse(packet.data(), packet.size());
  return m;
}

}  // namespace kavu::platform
