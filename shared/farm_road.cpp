/*
 * Carries one farm command to a server and returns the reply text, or one of the "*ERR_" texts
 * when the exchange fails. SendFarmCommand picks the road. Once SetRelay has stored both an
 * address and a port, every command goes to SendCommandViaRelay, which frames it with the shared
 * secret and sends it over TLS. Otherwise SendDirect resolves the server, connects over TCP, sends
 * the single line and reads the reply under the workstation's reply ends, the reply time-out and
 * the byte bound. ReadFarmClientSettings supplies time-outs and relay trust, and each step goes to
 * the optional log sink with secrets hidden.
 */
#include "shared/farm_road.h"

#include <algorithm>
#include <charconv>

#include "platform/machine/machine.h"
#include "platform/net/tcp_connector.h"
#include "platform/protect/data_protection.h"
#include "shared/farm_transport.h"
#include "shared/relay_tls_connection.h"

namespace kavu {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A DOAPP command carries the user's credentials: its log lines show only the word.
std::string Loggable(std::string_view command) {
  return farm::LoggableLine(command, farm::HiddenPart::kLeftOut);
}

}  // namespace

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or spaces, and the end check refuses trailing text: "443" passes,
  // while "443x", "0", "65536" and "" fail. A number too large for unsigned fails through ec.
  if (ec != std::errc() || ptr != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

bool IsSingleLine(std::string_view command) {
  // One line end is stripped, CR LF before a lone CR or LF, so "A\r\n" passes while "A\n\r" keeps
  // its LF and fails.
  if (command.ends_with("\r\n")) {
    command.remove_suffix(2);
  } else if (command.ends_with('\r') || command.ends_with('\n')) {
    command.remove_suffix(1);
  }
  // The explicit length keeps the NUL in the set, which a plain literal would cut off.
  return command.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

FarmClientSettings ReadFarmClientSettings(platform::Registry& registry) {
  using platform::Hive;
  using platform::kClientKey;
  FarmClientSettings settings;
  // A value that is absent or zero keeps the default, so no time-out can be set to zero here.
  auto ms = [&](std::string_view name, milliseconds* out) {
    if (auto v = platform::ReadRegDword(registry, Hive::kLocalMachine, kClientKey, name);
        v && *v > 0) {
      *out = milliseconds(*v);
    }
  };
  ms(kConnectTimeoutValue, &settings.connect_timeout);
  ms(kReplyTimeoutValue, &settings.reply_timeout);
  // Absent strings become empty, which leaves the relay trust at the system store alone.
  settings.relay_ca_file =
      platform::ReadRegString(registry, Hive::kLocalMachine, kClientKey, kRelayCaFileValue)
          .value_or("");
  settings.relay_pin_sha256 =
      platform::ReadRegString(registry, Hive::kLocalMachine, kClientKey, kRelayPinValue)
          .value_or("");
  // Only these four values are read; the byte bound, the relay read rule, the system store and the
  // local address keep the struct's defaults.
  return settings;
}

// The resolver is held by reference and must outlive the road.
FarmRoad::FarmRoad(const platform::Resolver& resolver, LogSink log, SecretReader shared_secret,
                   FarmClientSettings settings)
    : resolver_(resolver),
      log_(std::move(log)),
      shared_secret_(std::move(shared_secret)),
      settings_(std::move(settings)) {}

void FarmRoad::Log(std::string_view text) const {
  if (!log_) return;
  // Exceptions from the sink are swallowed, so logging cannot end a send.
  try {
    log_(text);
  } catch (...) {
    // A log line that cannot be written is dropped.
  }
}

void FarmRoad::SetRelay(std::string address, std::string port) {
  relay_address_ = std::move(address);
  relay_port_ = std::move(port);
}

std::string FarmRoad::GetSharedSecret() const {
  // Without a reader the secret is empty.
  return shared_secret_ ? shared_secret_() : std::string();
}

bool FarmRoad::ResolveAddress(std::string_view name, std::string* address) const {
  Log("Resolve Address for " + std::string(name));
  address->clear();
  std::string text(name);
  bool found = false;
  // A dotted IPv4 name is used as it is; other names go to the resolver, and only an IPv4 answer
  // is taken. An empty name skips both and returns false.
  if (platform::IsDottedIPv4(text)) {
    *address = text;
    found = true;
  } else if (!text.empty()) {
    std::optional<std::string> resolved = resolver_.Resolve(text);
    if (resolved && platform::IsDottedIPv4(*resolved)) {
      *address = *resolved;
      found = true;
    }
  }
  // Logged on failure too, with the address left empty.
  Log("Resolved " + text + " to " + *address);
  return found;
}

std::string FarmRoad::SendFarmCommand(std::string_view server, int port, std::string_view command) {
  Log("SEND_COMMAND " + Loggable(command) + " to " + std::string(server) + ":" +
      std::to_string(port));
  // The relay check comes before the empty-command check, so even an empty command is framed and
  // sent to the relay.
  if (!relay_address_.empty() && !relay_port_.empty()) {
    Log("Redirect via RDP VPN @ " + relay_address_ + ":" + relay_port_);
    return SendCommandViaRelay(command);
  }
  if (command.empty()) return {};
  std::string line(command);
  // A CR is added only when no line end closes the command; SendRequest's lines already end in LF
  // and get none.
  if (line.back() != '\r' && line.back() != '\n') line += '\r';
  std::string reply = SendDirect(std::string(server), port, line);
  Log("Call WSACleanUp");
  Log("Return result - " + reply);
  Log("EXIT SEND_COMMAND " + Loggable(line));
  return reply;
}

std::string FarmRoad::SendRequest(std::string_view server, std::string_view request) {
  std::string line = farm::WorkstationLine(request);
  std::string reply = SendFarmCommand(server, kFarmCommandPort, line);
  // The line may carry a DOAPP payload, so it is wiped once sent.
  platform::WipeString(line);
  return reply;
}

std::string FarmRoad::SendDirect(const std::string& server, int port, const std::string& line) {
  // A line end inside the command would make the server read a second command.
  if (!IsSingleLine(line)) return std::string(kErrSendCmd);
  std::string address;
  // An unresolved name is kept as given and then fails the IPv4 check below with kErrConnecting.
  if (!ResolveAddress(server, &address)) address = server;
  Log("Call WSAStartup");
  Log("Open socket");
  Log("Socket open, Gethostbyname");
  if (!platform::IsDottedIPv4(address) || port <= 0 || port > 65535)
    return std::string(kErrConnecting);
  platform::ConnectError error = platform::ConnectError::kNone;
  std::optional<platform::TcpStream> stream =
      platform::TcpConnect(address, static_cast<uint16_t>(port), settings_.connect_timeout,
                           resolver_, settings_.local_address, &error);
  if (!stream) {
    // Only a socket that cannot be made is reported apart; every other connect failure is
    // kErrConnecting.
    return std::string(error == platform::ConnectError::kSocket ? kErrCreatingSocket
                                                                : kErrConnecting);
  }
  Log("Send command");
  std::unique_ptr<FarmStream> farm =
      MakeTcpFarmStream(std::move(*stream), settings_.connect_timeout);
  const long sent = farm->Send(line);
  // A short or failed send ends the exchange with kErrSendCmd.
  if (sent != static_cast<long>(line.size())) return std::string(kErrSendCmd);
  Log("Sent " + std::to_string(sent) + " bytes");
  Log("In while loop");
  // The time-out bounds the whole reply: a server that drips bytes gets no more time than a
  // mute one. The connect and the send have theirs, so the exchange as a whole has no other.
  FarmReply reply =
      ReadFarmReply(*farm, ReplyRule{farm::kWorkstationReplyEnds, settings_.max_reply_bytes},
                    settings_.reply_timeout, Clock::time_point::max());
  // A time-out and an over-long reply both give kErrTimeout; only the log tells them apart.
  switch (reply.end) {
    case ReplyEnd::kDeadline:
      Log("No reply within " + std::to_string(settings_.reply_timeout.count()) + " ms");
      return std::string(kErrTimeout);
    case ReplyEnd::kOverBound:
      Log("Reply over " + std::to_string(settings_.max_reply_bytes) + " bytes");
      return std::string(kErrTimeout);
    case ReplyEnd::kClosed:
    case ReplyEnd::kFailed:
      Log(std::string("recv call returned code of ") +
          (reply.end == ReplyEnd::kClosed ? "0" : "-1") + ". Terminating while loop");
      // A closed or failed connection returns the text read so far rather than an error text.
      return std::move(reply.text);
    default:
      return std::move(reply.text);
  }
}

std::string FarmRoad::SendCommandViaRelay(std::string_view line) {
  std::string secret = GetSharedSecret();
  std::string text;
  // A "^" line already carries its secret and goes as it is; every other line is framed as "+"
  // secret "|" line.
  text = line.starts_with('^') ? std::string(line) : farm::RelayCommandLine(secret, line);
  text += '\n';
  // The secret is wiped once copied into the framed text, which is wiped in turn before returning.
  platform::WipeString(secret);
  std::string reply;
  // The relay splits on LF too: a line end inside the command or the secret would be a second
  // line. The line's own ends (one from the caller, one added here) are allowed.
  std::string_view body(text);
  // Dropping the added LF, then one LF and one CR, leaves the body: "DEVS7\r" plus the added LF is
  // checked as "DEVS7".
  body.remove_suffix(1);
  if (body.ends_with('\n')) body.remove_suffix(1);
  if (body.ends_with('\r')) body.remove_suffix(1);
  std::optional<uint16_t> port = ParsePort(relay_port_);
  // The body and the port are checked before any connection opens, so a refused line never leaves
  // with the secret.
  if (body.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    reply = kErrSendCmd;
  } else if (!port) {
    reply = kErrConnecting;
  } else {
    std::unique_ptr<RelayTlsConnection> conn;
    std::string why;
    switch (RelayTlsConnection::Open(relay_address_, *port, settings_, resolver_, &conn, &why)) {
      case RelayTlsConnection::OpenResult::kConnectFailed:
        Log("Relay connection failed: " + why);
        reply = kErrConnecting;
        break;
      case RelayTlsConnection::OpenResult::kCertRefused:
        Log("Relay certificate refused: " + why);
        reply = kErrCert;
        break;
      case RelayTlsConnection::OpenResult::kOk: {
        bool over_bound = false;
        if (!conn->WriteAll(text)) {
          reply = kErrSendCmd;
        } else {
          // over_bound marks a reply not whole within the reply time-out or the byte bound, as the
          // log line says; either becomes kErrTimeout.
          reply = conn->ReadReply(settings_, &over_bound);
          if (over_bound) {
            Log("Relay reply not whole within " + std::to_string(settings_.reply_timeout.count()) +
                " ms or " + std::to_string(settings_.max_reply_bytes) + " bytes");
            reply = kErrTimeout;
          }
        }
        break;
      }
    }
  }
  platform::WipeString(text);
  return reply;
}

}  // namespace kavu
