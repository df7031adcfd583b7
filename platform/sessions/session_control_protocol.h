#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/sessions/session_table.h"

namespace kavu::platform {

// The requests the terminal server answers on its control socket (AF_UNIX, SOCK_SEQPACKET),
// one datagram each way: a type byte, then 32-bit little-endian numbers.
//   kEnumerate                    -> status, count, then per session: id, state, name length
//                                    (one byte) and the window station's name
//   kQuery    session, class      -> status, then the value's bytes
//   kLogoff   session, wait       -> status (wait 0: once the log-off is under way)
//   kDisconnect session, wait     -> status
//   kLogon    session, user, domain (texts ended by NUL)
//                                 -> status, then the outcome and the Default desktop's
//                                    DISPLAY (for kStay)
enum class ControlRequestType : uint8_t {
  kEnumerate = 1,
  kQuery = 2,
  kLogoff = 3,
  kDisconnect = 4,
  kLogon = 5,
};

// What a logon that a session's Winlogon reports leads to.
enum class SessionLogonOutcome : uint32_t {
  kStay = 0,   // the session goes on with the user, on its Default desktop
  kMoved = 1,  // the connection went to another session of the user; this one ends
  kEnded = 2,  // the session cannot go on
};

enum class ControlStatus : uint8_t {
  kOk = 0,
  kNoSession = 1,
  kAccessDenied = 2,
  kBadRequest = 3,
  kNotSupported = 4,
  kBusy = 5,  // the caller's uid has its share of requests under way already
};

// The information classes of a session query, with their system values.
enum class WtsInfoClass : uint32_t {
  WTSInitialProgram = 0,
  WTSWorkingDirectory = 2,
  WTSSessionId = 4,
  WTSUserName = 5,
  WTSWinStationName = 6,
  WTSDomainName = 7,
  WTSConnectState = 8,
  WTSClientName = 10,
  WTSClientAddress = 14,
  WTSClientDisplay = 15,
  WTSClientProtocolType = 16,
};

struct ControlRequest {
  ControlRequestType type = ControlRequestType::kEnumerate;
  uint32_t session = 0;
  uint32_t info_class = 0;
  bool wait = true;          // kLogoff, kDisconnect
  std::string user, domain;  // kLogon
};

std::string EncodeControlRequest(const ControlRequest& request);
std::optional<ControlRequest> DecodeControlRequest(std::string_view datagram);

// A reply: the status, then for kOk the body of the request's answer.
struct ControlReply {
  ControlStatus status = ControlStatus::kBadRequest;
  std::string body;
  friend bool operator==(const ControlReply&, const ControlReply&) = default;
};
std::string EncodeControlReply(const ControlReply& reply);
// nullopt for an empty datagram or an unknown status; the body is kept only with kOk.
std::optional<ControlReply> DecodeControlReply(std::string_view datagram);

// The body of kEnumerate's answer.
struct EnumeratedSession {
  uint32_t id = 0;
  uint32_t state = 0;
  std::string name;  // the window station's, at most 255 bytes
  friend bool operator==(const EnumeratedSession&, const EnumeratedSession&) = default;
};
std::string EncodeEnumerateReply(const std::vector<EnumeratedSession>& sessions);
// nullopt when a record is cut short or bytes are left over.
std::optional<std::vector<EnumeratedSession>> DecodeEnumerateReply(std::string_view body);

// The body of kLogon's answer.
struct LogonReply {
  SessionLogonOutcome outcome = SessionLogonOutcome::kEnded;
  std::string default_display;  // kStay only
  friend bool operator==(const LogonReply&, const LogonReply&) = default;
};
std::string EncodeLogonReply(const LogonReply& reply);
// nullopt for a body too short for the outcome or an outcome out of range.
std::optional<LogonReply> DecodeLogonReply(std::string_view body);

void AppendU32(std::string* out, uint32_t value);
// Reads a number at `*offset` and moves past it; false when the bytes run out.
bool ReadU32(std::string_view in, size_t* offset, uint32_t* value);

// The window station a session is shown on: "Console" for 0, "RDP-Tcp#N" for the others.
std::string WinStationName(uint32_t id);

// The value of `info_class` for a session as the query returns it: text with its closing NUL,
// numbers as 32-bit little-endian values, the client's address and display as their fixed
// records. nullopt for a class that is not answered.
std::optional<std::string> SessionInformation(const SessionInfo& session, WtsInfoClass info_class);

std::filesystem::path ControlSocketPath(const Machine& machine);

}  // namespace kavu::platform
