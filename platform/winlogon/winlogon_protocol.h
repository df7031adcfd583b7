#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::platform {

// The messages between the terminal server and a session's Winlogon host over their private
// AF_UNIX SOCK_SEQPACKET pair: one packet is one message, a type byte followed by its texts,
// each ended by a NUL (platform/termsrv/PROTOCOL.md).
enum class WinlogonMessageType : char {
  // terminal server -> host
  kConnect = 'C',     // user, domain, password, client name: the connection's logon data
  kLogonReply = 'R',  // "stay" with the Default desktop's display, "moved" or "ended", with ""
  kLogoff = 'O',      // the session is ending: log off and quit
  // host -> terminal server
  kDesktop = 'D',     // "Winlogon" or "Default": the desktop the connection shows from now on
  kLoggedOn = 'L',    // user, domain of a successful logon; a kLogonReply answers it
  kDisconnect = 'X',  // the logon library asks for the connection to be closed
  kLoggedOff = 'F',   // the session is over (log-off, failed shell, library refused)
};

inline constexpr char kWinlogonDesktop[] = "Winlogon";
inline constexpr char kDefaultDesktop[] = "Default";
inline constexpr char kLogonStay[] = "stay";
inline constexpr char kLogonMoved[] = "moved";
inline constexpr char kLogonEnded[] = "ended";

struct WinlogonMessage {
  WinlogonMessageType type = WinlogonMessageType::kLogoff;
  std::vector<std::string> fields;

  WinlogonMessage() = default;
  WinlogonMessage(WinlogonMessageType t, std::vector<std::string> f = {})
      : type(t), fields(std::move(f)) {}
  WinlogonMessage(const WinlogonMessage&) = default;
  WinlogonMessage& operator=(const WinlogonMessage&) = default;
  // The fields may hold a password: wiped when the message goes.
  ~WinlogonMessage();
};

// The field count each type carries.
size_t WinlogonFieldCount(WinlogonMessageType type);

// The packet of a message (the caller wipes it once sent when it carried a password).
std::string EncodeWinlogonMessage(const WinlogonMessage& m);
// nullopt for an unknown type, a field count that does not match or a field without its NUL.
std::optional<WinlogonMessage> DecodeWinlogonMessage(std::string_view packet);

// Overwrites a text's bytes before it is released.
void WipeText(std::string* text);

// Sends one message on a SOCK_SEQPACKET socket; false when the peer is gone.
bool SendWinlogonMessage(int fd, const WinlogonMessage& m);
// Receives one message; nullopt when the peer is gone or sent something malformed.
std::optional<WinlogonMessage> ReceiveWinlogonMessage(int fd);

}  // namespace kavu::platform
