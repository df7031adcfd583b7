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
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
    return 2;
  }
}

PeerReply PeerCommandClient::SendCommand(std::string_view server, int port,
                                         std::string_view command, size_t max_reply_bytes) {
  Log("SEND_COMMAND " + std::string(command));
  PeerReply reply;
  if (command.empty()) return reply;
  std::string line(command);
  if (line.back() != '\r') line += '\r';

  std::string address;
  if (!ResolveAddress(server, &address)) address = std::string(server);

  const size_t limit = max_reply_bytes != 0 ? max_reply_bytes : options_.max_reply_bytes;
  const auto deadline = std::chrono::steady_clock::now() + options_.exchange_timeout;
  std::unique_ptr<PeerStream> stream;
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
  } else if (stream->Send(line) != static_cast<long>(line.size())) {
    reply.text = kErrSendCmd;
  } else {
    ReceiveReply(*stream, limit, deadline, &reply);
  }
  stream.reset();
  Log("EXIT SEND_COMMAND " + line);
  return reply;
}

// The reply ends at its NUL, at the peer's close, at an error, at the bound, when the peer falls
// silent for the reply time-out, at the exchange's deadline or at a stop; only the NUL makes it
// complete. The waits are cut into short slices so that a stop is seen at once.
void PeerCommandClient::ReceiveReply(PeerStream& stream, size_t limit,
                                     std::chrono::steady_clock::time_point deadline,
                                     PeerReply* reply) const {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  constexpr milliseconds kStopSlice{100};
  char buffer[4096];
  milliseconds silent{0};
  while (true) {
    if (Stopped()) {
      Log("Exchange stopped");
      return;
    }
    auto to_deadline = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (to_deadline <= milliseconds(0)) {
      Log("Exchange deadline passed");
      return;
    }
    milliseconds wait = std::min(options_.reply_timeout - silent, to_deadline);
    if (wait <= milliseconds(0)) {
      Log("Reply timed out");
      return;
    }
    if (stopped_) wait = std::min(wait, kStopSlice);
    size_t room = sizeof buffer;
    if (limit != 0) room = std::min(room, limit - reply->text.size() + 1);
    long n = stream.Receive(buffer, room, wait);
    if (n == PeerStream::kTimedOut) {
      silent += wait;
      continue;
    }
    if (n <= 0) return;
    silent = milliseconds(0);
    for (long i = 0; i < n; ++i) {
      if (buffer[i] == '\0') {
        reply->complete = true;
        return;
      }
      if (limit != 0 && reply->text.size() >= limit) {
        Log("Reply over " + std::to_string(limit) + " bytes - cut off");
        return;
      }
      reply->text += buffer[i];
    }
  }
}

int PeerCommandClient::GetLoadFrom(std::string_view server, std::string_view argument) {
  int result = -1;
  try {
    if (PingServer(server) == 0) {
      PeerReply reply =
          SendCommand(server, kFarmCommandPort, farm::AppLoadRequest(argument), kMaxLoadReplyBytes);
      if (reply.complete) {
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
    reply = std::move(load.text);
  }
  return reply;
}

}  // namespace kavu
