#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavu {

// The port every farm server's load balancing service takes its commands on.
inline constexpr int kFarmCommandPort = 30000;

// Texts a client puts in place of a reply it could not get, and what a relay endpoint answers
// when it refuses the shared secret. Every reply that begins with "*" is a failure
// (farm::IsFailureReply).
inline constexpr std::string_view kErrOpeningWinsock = "*ERR_OPENING_WINSOCK*";
inline constexpr std::string_view kErrCreatingSocket = "*ERR_CREATING_SOCKET*";
inline constexpr std::string_view kErrConnecting = "*ERR_CONNECTING*";
inline constexpr std::string_view kErrSendCmd = "*ERR_SEND_CMD*";
inline constexpr std::string_view kErrCert = "*ERR_CERT*";
inline constexpr std::string_view kErrTimeout = "*ERR_TIMEOUT*";
inline constexpr std::string_view kErrInvalidSharedKey = "*ERR_INVALID_SHARED_KEY*";
// How each of those texts begins.
inline constexpr std::string_view kErrPrefix = "*ERR_";

}  // namespace kavu

// The farm command protocol, for both ends: one request line per connection, answered by one
// reply ended by a NUL. A request is its command word and the argument after it; a line that
// starts with no word is an application load query.
namespace kavu::farm {

// The command words, in the dispatcher's order.
inline constexpr std::string_view kSrvLoad = "SRVLOAD";
inline constexpr std::string_view kAppList = "APPLIST";
inline constexpr std::string_view kXtnList = "XTNLIST";
inline constexpr std::string_view kBest4 = "BEST4";
inline constexpr std::string_view kRelay = "RELAY";
inline constexpr std::string_view kDevs = "DEVS";
inline constexpr std::string_view kWindow4 = "WINDOW4";
inline constexpr std::string_view kLoad4 = "LOAD4";
inline constexpr std::string_view kGetConf = "GETCONF";
inline constexpr std::string_view kGetFile = "GETFILE";
inline constexpr std::string_view kAddSvr = "ADDSVR";
inline constexpr std::string_view kDelSvr = "DELSVR";
inline constexpr std::string_view kDoApp = "DOAPP";

// Replies of the farm changes (ADDSVR, DELSVR), of the logon check (DOAPP) and of a relay's
// secret check, and the BEST4 reply that names no server.
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kNok = "NOK";
inline constexpr std::string_view kAccepted = "1";
inline constexpr std::string_view kRefused = "0";
inline constexpr std::string_view kNoServer = "*NONE*";

// The lines of a GETFILE reply are joined by ESC, the names of a GETCONF reply by ",".
inline constexpr char kFileLineSeparator = '\x1b';
inline constexpr char kConfigListSeparator = ',';

// A request ends at a CR, an LF or a CR LF. The servers' own client ends its requests with CR,
// the workstation with LF.
inline constexpr char kPeerLineEnd = '\r';
inline constexpr char kWorkstationLineEnd = '\n';
// `request` with the workstation's line end.
std::string WorkstationLine(std::string_view request);
// The service ends every reply with a NUL, which is all the servers' own client takes as its
// end; the workstation takes an LF as the end of a reply as well.
inline constexpr std::string_view kPeerReplyEnds{"\0", 1};
inline constexpr std::string_view kWorkstationReplyEnds{"\n\0", 2};

// The requests, without their line end. An account is "domain\user" for BEST4 (the domain in
// upper case) and "user\domain" for the application lists, as the service reads them.
std::string SrvLoadRequest();
std::string AppLoadRequest(std::string_view reference_and_account);
std::string XtnListRequest(std::string_view user, std::string_view domain);
std::string Best4Request(std::string_view reference, std::string_view user,
                         std::string_view domain);
std::string RelayRequest(std::string_view reference);
std::string DevsRequest(std::string_view reference);
std::string Window4Request(std::string_view reference);
std::string GetConfRequest();
std::string GetFileRequest(std::string_view file_name);
// `signed_argument` is name "|" time "|" MAC (shared/farm_key.h).
std::string AddSvrRequest(std::string_view signed_argument);
// The payload user "|" domain "|" password "|", scrambled with the farm-logon key; the plain
// payload is wiped.
std::string DoAppRequest(std::string_view user, std::string_view domain, std::string_view password);
// The relay's framing of a request (the relay road adds its own line end): "+" secret "|"
// request, and "^" secret to check the secret alone.
std::string RelayCommandLine(std::string_view secret, std::string_view request);
std::string RelayCheckLine(std::string_view secret);

// A failure text in place of a reply: it begins with "*".
bool IsFailureReply(std::string_view reply);

// BEST4: server "," program "," directory "," ... The server text may carry "SSL:" and a port;
// the directory is the third field only when a fourth follows. Nullopt for a reply without a
// server and a program, and for a failure (kNoServer included).
struct BestServerReply {
  std::string server;
  std::string program_line;
  std::string working_directory;
};
std::optional<BestServerReply> ParseBest4Reply(std::string_view reply);

// DEVS: three flags, drives, printers and ports, each on when "1". Nullopt unless the reply has
// exactly three characters.
struct DeviceRedirection {
  bool drives = false;
  bool printers = false;
  bool ports = false;
};
std::optional<DeviceRedirection> ParseDevsReply(std::string_view reply);

// RELAY: address ":" port. Nullopt when the reply names no relay (no colon, or nothing before
// it); the port is the text after the first colon, unchecked.
struct RelayReply {
  std::string address;
  std::string port;
};
std::optional<RelayReply> ParseRelayReply(std::string_view reply);

// WINDOW4: the window mode digit; "0" alone is seamless, "2" to "4" a fixed size, anything
// else (an empty reply too) the smallest fixed size.
enum class WindowMode { kSeamless = 0, k640x480 = 1, k800x600 = 2, k1024x768 = 3, k1280x1024 = 4 };
WindowMode ParseWindow4Reply(std::string_view reply);

// GETFILE: the file's lines (an empty reply is a file without lines).
std::vector<std::string> SplitFileReply(std::string_view reply);

// How a line shows in a log: the logon payload, a join's MAC and a relay secret are hidden,
// marked "<hidden>" or (the workstation's log) left out.
enum class HiddenPart { kMarked, kLeftOut };
std::string LoggableLine(std::string_view line, HiddenPart hidden = HiddenPart::kMarked);

}  // namespace kavu::farm
