/*
 * Encodes and checks the single datagrams of the channel protocol: encoding prefixes the type byte
 * to the body, decoding accepts only the declared types with their body rules, and the socket path
 * is derived from the session id.
 */
#include "platform/sessions/channel_protocol.h"

namespace kavu::platform {

std::string EncodeChannelMessage(ChannelMessageType type, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 1);
  out += static_cast<char>(type);
  out.append(body);
  return out;
}

std::string EncodeChannelReply(ChannelMessageType type, ChannelStatus status) {
  return EncodeChannelMessage(type, std::string(1, static_cast<char>(status)));
}

std::optional<ChannelMessage> DecodeChannelMessage(std::string_view datagram) {
  // The limit covers the type byte too: a 131072-byte body plus one byte, 131073, is the largest
  // accepted.
  if (datagram.empty() || datagram.size() > kMaxChannelMessage + 1) return std::nullopt;
  auto type = static_cast<ChannelMessageType>(static_cast<uint8_t>(datagram[0]));
  std::string_view body = datagram.substr(1);
  switch (type) {
    case ChannelMessageType::kOpen:
      if (!ValidChannelName(body)) return std::nullopt;
      break;
    case ChannelMessageType::kOpenReply:
    case ChannelMessageType::kWriteReply:
      if (body.size() != 1 ||
          static_cast<uint8_t>(body[0]) > static_cast<uint8_t>(ChannelStatus::kTimeout))
        return std::nullopt;
      break;
    case ChannelMessageType::kData:
      break;
    default:
      return std::nullopt;
  }
  return ChannelMessage{type, std::string(body)};
}

bool ValidChannelName(std::string_view name) {
  if (name.empty() || name.size() > kMaxChannelName) return false;
  for (char c : name) {
    // Rejects controls, the blank, DEL and every byte above 127, whether char is signed or not.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::filesystem::path ChannelSocketPath(const Machine& machine, uint32_t id) {
  return machine.DataDirectory("sessions") / ("channels-" + std::to_string(id)) / "socket";
}

}  // namespace kavu::platform
