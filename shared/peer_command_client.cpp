/*
 * Implements the client side of the farm command protocol over an injected PeerNetwork.
 * SendCommand resolves the server, connects and performs one ExchangeFarmLine under the options'
 * timeouts, turning connect and send failures into error texts in place of a reply. GetLoadFrom
 * and GetRemoteServerLoad ping first and only then send their query, bounded to
 * kMaxLoadReplyBytes. Exceptions from the network calls and the log sink are caught here and
 * turned into failure results.
 */
#include "shared/peer_command_client.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "platform/machine/machine.h"

namespace kavu {

std::optional<int32_t> ParseDecimal(std::string_view text) {
  // from_chars takes a "-" but not a "+".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // A "+" followed by "-" is refused, since "+-5" is no signed number; "+5" gives 5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A trailing character, as in "12a", or a value outside int32_t makes the parse fail.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

PeerCommandClient::PeerCommandClient(PeerNetwork& network, LogSink log, PeerClientOptions options)
    : network_(network), log_(std::move(log)), options_(options) {}

void PeerCommandClient::Log(std::string_view text) const {
  if (!log_) return;
  try {
    log_(text);
  } catch (...) {
    // A log line that cannot be written is dropped.
  }
}

bool PeerCommandClient::ResolveAddress(std::string_view name, std::string* address) {
  Log("Resolve Address for " + std::string(name));
  address->clear();
  bool found = false;
  if (!name.empty()) {
    // A dotted address is taken as it is without a lookup; a lookup that throws counts as not
    // found, and the log line then shows an empty address.
    if (platform::IsDottedIPv4(name)) {
      *address = std::string(name);
      found = true;
    } else {
      try {
        if (auto resolved = network_.ResolveIPv4(name)) {
          *address = *resolved;
          found = true;
        }
      } catch (const std::exception&) {
        found = false;
      }
    }
  }
  Log("Resolved " + std::string(name) + " to " + *address);
  return found;
}

int PeerCommandClient::PingServer(std::string_view server) {
  try {
    return network_.Echo(server, options_.ping_timeout);
  } catch (...) {
    // A throwing echo becomes 2, a failure to callers that test only for 0.
    return 2;
  }
}

PeerReply PeerCommandClient::SendCommand(std::string_view server, int port,
                                         std::string_view command, size_t max_reply_bytes) {
  Log("SEND_COMMAND " + std::string(command));
  PeerReply reply;
  if (command.empty()) return reply;
  std::string line(command);
  // Commands end with a carriage return, added once when missing.
  if (line.back() != '\r') line += '\r';

  std::string address;
  // An unresolved name is still tried as the connect address in its own text.
  if (!ResolveAddress(server, &address)) address = std::string(server);

  const size_t limit = max_reply_bytes != 0 ? max_reply_bytes : options_.max_reply_bytes;
  // Taken before the connect, so connect time also counts against exchange_timeout; the connect
  // wait itself is capped at the smaller of the two timeouts.
  const auto deadline = std::chrono::steady_clock::now() + options_.exchange_timeout;
  std::unique_ptr<FarmStream> stream;
  PeerNetwork::ConnectResult connected = PeerNetwork::ConnectResult::kFailed;
  try {
    connected = network_.Connect(
        address, port, std::min(options_.connect_timeout, options_.exchange_timeout), &stream);
  } catch (...) {
    connected = PeerNetwork::ConnectResult::kFailed;
  }
  if (connected == PeerNetwork::ConnectResult::kNoSocket) {
    reply.text = kErrCreatingSocket;
  } else if (connected != PeerNetwork::ConnectResult::kConnected || !stream) {
    reply.text = kErrConnecting;
  } else {
    FarmReply got = ExchangeFarmLine(*stream, line, ReplyRule{farm::kPeerReplyEnds, limit},
                                     options_.reply_timeout, deadline, stopped_);
    switch (got.end) {
      case ReplyEnd::kNotSent:
        got.text = kErrSendCmd;
        break;
      case ReplyEnd::kStopped:
        Log("Exchange stopped");
        break;
      case ReplyEnd::kDeadline:
        // kDeadline covers two limits: past `deadline` the whole exchange ran out, otherwise
        // reply_timeout from the send did.
        Log(std::chrono::steady_clock::now() >= deadline ? "Exchange deadline passed"
                                                         : "Reply timed out");
        break;
      case ReplyEnd::kOverBound:
        Log("Reply over " + std::to_string(limit) + " bytes - cut off");
        break;
      default:
        break;
    }
    reply.text = std::move(got.text);
    reply.complete = got.end == ReplyEnd::kEnded;
  }
  stream.reset();
  Log("EXIT SEND_COMMAND " + line);
  return reply;
}

int PeerCommandClient::GetLoadFrom(std::string_view server, std::string_view argument) {
  int result = -1;
  try {
    if (PingServer(server) == 0) {
      PeerReply reply =
          SendCommand(server, kFarmCommandPort, farm::AppLoadRequest(argument), kMaxLoadReplyBytes);
      if (reply.complete) {
        // Only a reply ended by the peer and holding a whole number counts; anything else leaves
        // -1.
        if (auto value = ParseDecimal(reply.text)) result = *value;
      }
    }
  } catch (...) {
    result = -1;
  }
  return result;
}

std::string PeerCommandClient::GetRemoteServerLoad(std::string_view server) {
  std::string reply;
  if (PingServer(server) == 0) {
    PeerReply load =
        SendCommand(server, kFarmCommandPort, farm::SrvLoadRequest(), kMaxLoadReplyBytes);
    // The text is returned even when incomplete or when it is an error text from SendCommand.
    reply = std::move(load.text);
  }
  return reply;
}

}  // namespace kavu
