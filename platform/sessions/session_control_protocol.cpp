/*
 * Turns control-socket requests and replies into single datagrams and back, with every number
 * written little-endian by AppendU32 and read by ReadU32. Each decoder accepts only the exact
 * layout its encoder writes and returns nullopt for anything short, unknown or left over.
 * SessionInformation builds the answer bodies of session queries in fixed binary layouts, and
 * ControlSocketPath names where the server listens.
 */
#include "platform/sessions/session_control_protocol.h"

#include <arpa/inet.h>

#include <cstring>

namespace kavu::platform {

namespace {

// 2 is also AF_INET on Linux, so IPv4 needs no translation; the IPv6 value below is given
// explicitly.
constexpr uint32_t kAfInet = 2;  // the address family of WTS_CLIENT_ADDRESS for IPv4
constexpr uint32_t kAfInet6 = 23;
constexpr uint32_t kClientDisplayDepth = 32;
constexpr uint16_t kProtocolConsole = 0;
constexpr uint16_t kProtocolRdp = 2;

// The closing NUL lets the receiver read the value as a C string.
std::string Text(const std::string& s) { return s + std::string(1, '\0'); }

// WTS_CLIENT_ADDRESS: the family, then 20 address bytes; an IPv4 address starts at byte 2.
std::string ClientAddress(const std::string& text) {
  std::string out;
  unsigned char bytes[20] = {};
  uint32_t family = 0;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    family = kAfInet;
    std::memcpy(bytes + 2, &v4, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    family = kAfInet6;
    std::memcpy(bytes, &v6, 16);
  }
  AppendU32(&out, family);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return out;
}

}  // namespace

void AppendU32(std::string* out, uint32_t value) {
  // 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) *out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

bool ReadU32(std::string_view in, size_t* offset, uint32_t* value) {
  // On failure neither the value nor the offset is touched.
  if (in.size() < *offset + 4) return false;
  *value = 0;
  for (int i = 0; i < 4; ++i)
    *value |= static_cast<uint32_t>(static_cast<uint8_t>(in[*offset + i])) << (8 * i);
  *offset += 4;
  return true;
}

std::string EncodeControlRequest(const ControlRequest& request) {
  std::string out(1, static_cast<char>(request.type));
  // The fields follow the type byte in a fixed order: session, class, wait, then the two texts.
  // Decode reads them in the same order.
  if (request.type != ControlRequestType::kEnumerate) AppendU32(&out, request.session);
  if (request.type == ControlRequestType::kQuery) AppendU32(&out, request.info_class);
  if (request.type == ControlRequestType::kLogoff ||
      request.type == ControlRequestType::kDisconnect)
    AppendU32(&out, request.wait ? 1 : 0);
  if (request.type == ControlRequestType::kLogon) out += Text(request.user) + Text(request.domain);
  return out;
}

std::optional<ControlRequest> DecodeControlRequest(std::string_view datagram) {
  if (datagram.empty()) return std::nullopt;
  ControlRequest r;
  // A type byte outside the enum reaches the default case and is rejected.
  r.type = static_cast<ControlRequestType>(static_cast<uint8_t>(datagram[0]));
  size_t offset = 1;
  switch (r.type) {
    case ControlRequestType::kEnumerate:
      break;
    case ControlRequestType::kQuery:
      if (!ReadU32(datagram, &offset, &r.session) || !ReadU32(datagram, &offset, &r.info_class))
        return std::nullopt;
      break;
    case ControlRequestType::kLogoff:
    case ControlRequestType::kDisconnect: {
      uint32_t wait = 0;
      // A wait that is neither 0 nor 1 is rejected rather than read as true.
      if (!ReadU32(datagram, &offset, &r.session) || !ReadU32(datagram, &offset, &wait) || wait > 1)
        return std::nullopt;
      r.wait = wait == 1;
      break;
    }
    case ControlRequestType::kLogon:
      if (!ReadU32(datagram, &offset, &r.session)) return std::nullopt;
      for (std::string* text : {&r.user, &r.domain}) {
        // Each text runs to the next NUL; a missing NUL means the datagram was cut.
        size_t end = datagram.find('\0', offset);
        if (end == std::string_view::npos) return std::nullopt;
        text->assign(datagram.substr(offset, end - offset));
        offset = end + 1;
      }
      break;
    default:
      return std::nullopt;
  }
  // Trailing bytes are rejected, so only the exact layout written by EncodeControlRequest decodes.
  if (offset != datagram.size()) return std::nullopt;
  return r;
}

std::string EncodeControlReply(const ControlReply& reply) {
  std::string out(1, static_cast<char>(reply.status));
  // A status other than kOk is sent as the single status byte.
  if (reply.status == ControlStatus::kOk) out += reply.body;
  return out;
}

std::optional<ControlReply> DecodeControlReply(std::string_view datagram) {
  // Statuses run from 0 to kBusy without gaps, so one upper bound rejects every unknown byte.
  if (datagram.empty() ||
      static_cast<uint8_t>(datagram[0]) > static_cast<uint8_t>(ControlStatus::kBusy))
    return std::nullopt;
  ControlReply reply{static_cast<ControlStatus>(static_cast<uint8_t>(datagram[0])), {}};
  // Bytes after a status other than kOk are ignored.
  if (reply.status == ControlStatus::kOk) reply.body.assign(datagram.substr(1));
  return reply;
}

std::string EncodeEnumerateReply(const std::vector<EnumeratedSession>& sessions) {
  std::string out;
  AppendU32(&out, static_cast<uint32_t>(sessions.size()));
  for (const EnumeratedSession& s : sessions) {
    AppendU32(&out, s.id);
    AppendU32(&out, s.state);
    // Cutting the name to 255 bytes lets its length fit in the single length byte.
    const std::string_view name = std::string_view(s.name).substr(0, 255);
    out += static_cast<char>(name.size());
    out += name;
  }
  return out;
}

std::optional<std::vector<EnumeratedSession>> DecodeEnumerateReply(std::string_view body) {
  size_t offset = 0;
  uint32_t n = 0;
  // Each record takes at least 9 bytes: a count past that is not ours.
  if (!ReadU32(body, &offset, &n) || n > body.size() / 9) return std::nullopt;
  std::vector<EnumeratedSession> out(n);
  for (EnumeratedSession& s : out) {
    // The offset check makes sure the length byte is there before it is read.
    if (!ReadU32(body, &offset, &s.id) || !ReadU32(body, &offset, &s.state) ||
        offset >= body.size())
      return std::nullopt;
    const size_t len = static_cast<uint8_t>(body[offset++]);
    // Comparing with what is left, rather than adding to the offset, cannot overflow.
    if (body.size() - offset < len) return std::nullopt;
    s.name.assign(body.substr(offset, len));
    offset += len;
  }
  if (offset != body.size()) return std::nullopt;
  return out;
}

std::string EncodeLogonReply(const LogonReply& reply) {
  std::string out;
  AppendU32(&out, static_cast<uint32_t>(reply.outcome));
  // The display runs to the end of the body with no terminator; the decoder takes the rest of the
  // bytes.
  return out + reply.default_display;
}

std::optional<LogonReply> DecodeLogonReply(std::string_view body) {
  size_t offset = 0;
  uint32_t outcome = 0;
  // kEnded is the highest outcome, so this bounds every valid value.
  if (!ReadU32(body, &offset, &outcome) ||
      outcome > static_cast<uint32_t>(SessionLogonOutcome::kEnded))
    return std::nullopt;
  return LogonReply{static_cast<SessionLogonOutcome>(outcome), std::string(body.substr(offset))};
}

std::string WinStationName(uint32_t id) {
  // Session 3 gives "RDP-Tcp#3".
  return id == 0 ? "Console" : "RDP-Tcp#" + std::to_string(id);
}

std::optional<std::string> SessionInformation(const SessionInfo& s, WtsInfoClass info_class) {
  std::string out;
  switch (info_class) {
    case WtsInfoClass::WTSInitialProgram:
      return Text(s.initial_program);
    case WtsInfoClass::WTSWorkingDirectory:
      return Text(s.working_directory);
    case WtsInfoClass::WTSSessionId:
      AppendU32(&out, s.id);
      return out;
    case WtsInfoClass::WTSUserName:
      return Text(s.user);
    case WtsInfoClass::WTSWinStationName:
      return Text(WinStationName(s.id));
    case WtsInfoClass::WTSDomainName:
      return Text(s.domain);
    case WtsInfoClass::WTSConnectState:
      AppendU32(&out, static_cast<uint32_t>(s.state));
      return out;
    case WtsInfoClass::WTSClientName:
      return Text(s.client_name);
    case WtsInfoClass::WTSClientAddress:
      return ClientAddress(s.client_address);
    case WtsInfoClass::WTSClientDisplay:
      AppendU32(&out, s.desktop_width);
      AppendU32(&out, s.desktop_height);
      // The console reports a depth of 0 and every other session reports 32.
      AppendU32(&out, s.id == 0 ? 0 : kClientDisplayDepth);
      return out;
    case WtsInfoClass::WTSClientProtocolType: {
      // Written as a 16-bit little-endian value, unlike the 32-bit numbers of the other classes.
      uint16_t type = s.id == 0 ? kProtocolConsole : kProtocolRdp;
      out += static_cast<char>(type & 0xFF);
      out += static_cast<char>(type >> 8);
      return out;
    }
  }
  // A class value outside the enum matches no case and falls through to here.
  return std::nullopt;
}

std::filesystem::path ControlSocketPath(const Machine& machine) {
  return machine.DataDirectory("sessions") / "termsrv-control";
}

}  // namespace kavu::platform
