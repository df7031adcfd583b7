#include "platform/winlogon/winlogon_protocol.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kavu::platform {

namespace {

// Messages carry a few names and a password: anything longer is not ours.
constexpr size_t kMaxPacket = 16 * 1024;

}  // namespace

WinlogonMessage::~WinlogonMessage() {
  for (std::string& f : fields) WipeText(&f);
}

void WipeText(std::string* text) {
  if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
  text->clear();
}

size_t WinlogonFieldCount(WinlogonMessageType type) {
  switch (type) {
    case WinlogonMessageType::kConnect:
      return 4;
    case WinlogonMessageType::kLoggedOn:
      return 2;
    case WinlogonMessageType::kLogonReply:
    case WinlogonMessageType::kDesktop:
      return 1;
    case WinlogonMessageType::kLogoff:
    case WinlogonMessageType::kDisconnect:
    case WinlogonMessageType::kLoggedOff:
      return 0;
  }
  return 0;
}

std::string EncodeWinlogonMessage(const WinlogonMessage& m) {
  // Room for it all at once: growing would leave copies of a password behind.
  size_t size = 1;
  for (const std::string& f : m.fields) size += f.size() + 1;
  std::string out;
  out.reserve(std::max<size_t>(size, 64));
  out.push_back(static_cast<char>(m.type));
  for (const std::string& f : m.fields) {
    out += f;
    out.push_back('\0');
  }
  return out;
}

std::optional<WinlogonMessage> DecodeWinlogonMessage(std::string_view packet) {
  if (packet.empty()) return std::nullopt;
  WinlogonMessage m;
  m.type = static_cast<WinlogonMessageType>(packet[0]);
  switch (m.type) {
    case WinlogonMessageType::kConnect:
    case WinlogonMessageType::kLogonReply:
    case WinlogonMessageType::kLogoff:
    case WinlogonMessageType::kDesktop:
    case WinlogonMessageType::kLoggedOn:
    case WinlogonMessageType::kDisconnect:
    case WinlogonMessageType::kLoggedOff:
      break;
    default:
      return std::nullopt;
  }
  // Room for every field at once: moving short texts to a bigger array would copy them.
  m.fields.reserve(WinlogonFieldCount(m.type));
  size_t at = 1;
  while (at < packet.size()) {
    size_t end = packet.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    m.fields.emplace_back(packet.substr(at, end - at));
    at = end + 1;
  }
  if (m.fields.size() != WinlogonFieldCount(m.type)) return std::nullopt;
  return m;
}

bool SendWinlogonMessage(int fd, const WinlogonMessage& m) {
  std::string packet = EncodeWinlogonMessage(m);
  ssize_t n;
  do {
    n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const bool whole = n == static_cast<ssize_t>(packet.size());
  WipeText(&packet);
  return whole;
}

std::optional<WinlogonMessage> ReceiveWinlogonMessage(int fd) {
  std::string packet(kMaxPacket, '\0');
  ssize_t n;
  do {
    n = recv(fd, packet.data(), packet.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  std::optional<WinlogonMessage> m;
  if (n > 0 && static_cast<size_t>(n) <= packet.size()) {
    m = DecodeWinlogonMessage(std::string_view(packet.data(), static_cast<size_t>(n)));
  }
  OPENSSL_cleanse(packet.data(), packet.size());
  return m;
}

}  // namespace kavu::platform
