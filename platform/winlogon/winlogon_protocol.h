#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/secret_text.h"

namespace kavu::platform {

// The messages between the terminal server and a session's Winlogon host over their private
// AF_UNIX SOCK_SEQPACKET pair: one packet is one message, a type byte followed by its texts,
// each ended by a NUL (platform/termsrv/PROTOCOL.md).
enum class WinlogonMessageType : char {
  // terminal server -> host
  kConnect = 'C',
  kLogonReply = 'R',
  kLogoff = 'O',
  // host -> terminal server
  kDesktop = 'D',
  kLoggedOn = 'L',
  kDisconnect = 'X',
  kLoggedOff = 'F',
};

// The largest packet either end takes: a few names and a password.
inline constexpr size_t kMaxWinlogonPacket = 16 * 1024;

// The connection's logon data from Client Info, sent once right after the start.
struct WinlogonConnect {
  std::string user, domain;
  SecretText password;
  std::string client_name;
  friend bool operator==(const WinlogonConnect&, const WinlogonConnect&) = default;
};

// The connection shows this desktop from now on.
struct WinlogonShowDesktop {
  enum class Desktop { kWinlogon, kDefault };
  Desktop desktop = Desktop::kWinlogon;
  friend bool operator==(const WinlogonShowDesktop&, const WinlogonShowDesktop&) = default;
};

// The logon library logged this user on; a WinlogonLogonReply answers it.
struct WinlogonLoggedOn {
  std::string user, domain;
  friend bool operator==(const WinlogonLoggedOn&, const WinlogonLoggedOn&) = default;
};

struct WinlogonLogonReply {
  enum class Kind {
    kStay,   // the session goes on here, on the Default desktop at `display`
    kMoved,  // the connection went to another session of the user
    kEnded,  // the session cannot go on
  };
  Kind kind = Kind::kEnded;
  std::string display;  // empty unless kStay
  friend bool operator==(const WinlogonLogonReply&, const WinlogonLogonReply&) = default;
};

// The logon library asks for the connection to be closed.
struct WinlogonDisconnect {
  friend bool operator==(const WinlogonDisconnect&, const WinlogonDisconnect&) = default;
};
// The session is ending: log off and quit.
struct WinlogonLogoff {
  friend bool operator==(const WinlogonLogoff&, const WinlogonLogoff&) = default;
};
// The session is over (log-off, failed shell, library refused); the host quits.
struct WinlogonLoggedOff {
  friend bool operator==(const WinlogonLoggedOff&, const WinlogonLoggedOff&) = default;
};

using WinlogonMessage =
    std::variant<WinlogonConnect, WinlogonShowDesktop, WinlogonLoggedOn, WinlogonLogonReply,
                 WinlogonDisconnect, WinlogonLogoff, WinlogonLoggedOff>;

WinlogonMessageType TypeOf(const WinlogonMessage& m);

// The packet of a message. A kConnect packet holds the password: its buffer is reserved whole
// (no copy is left by growing) and the caller wipes it once sent.
std::string EncodeWinlogonMessage(const WinlogonMessage& m);
// nullopt for a packet that is empty or oversized, of an unknown type, with a field count that
// does not match its type, a field without its NUL, or a desktop or reply that is not one of
// the protocol's words.
std::optional<WinlogonMessage> DecodeWinlogonMessage(std::string_view packet);

// Sends one message on a SOCK_SEQPACKET socket; false when the peer is gone.
bool SendWinlogonMessage(int fd, const WinlogonMessage& m);
// Receives one message; nullopt when the peer is gone or sent something malformed.
std::optional<WinlogonMessage> ReceiveWinlogonMessage(int fd);

}  // namespace kavu::platform
