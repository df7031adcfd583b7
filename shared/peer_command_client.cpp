#include "shared/peer_command_client.h"

#include <arpa/inet.h>

#include <charconv>
#include <exception>

namespace kavu {

namespace {

bool IsDottedIPv4(std::string_view text) {
  in_addr addr{};
  std::string s(text);
  return inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

}  // namespace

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
    if (IsDottedIPv4(name)) {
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
                                         std::string_view command) {
  Log("SEND_COMMAND " + std::string(command));
  PeerReply reply;
  if (command.empty()) return reply;
  std::string line(command);
  if (line.back() != '\r') line += '\r';

  std::string address;
  if (!ResolveAddress(server, &address)) address = std::string(server);

  std::unique_ptr<PeerStream> stream;
  PeerNetwork::ConnectResult connected = PeerNetwork::ConnectResult::kFailed;
  try {
    connected = network_.Connect(address, port, options_.connect_timeout, &stream);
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
    // The reply ends at its NUL, at the peer's close, at an error or when the peer falls silent
    // for the reply time-out; only the NUL makes it complete.
    char buffer[4096];
    bool done = false;
    while (!done) {
      long n = stream->Receive(buffer, sizeof buffer, options_.reply_timeout);
      if (n <= 0) break;
      for (long i = 0; i < n; ++i) {
        if (buffer[i] == '\0') {
          reply.complete = true;
          done = true;
          break;
        }
        if (options_.max_reply_bytes != 0 && reply.text.size() >= options_.max_reply_bytes) {
          done = true;
          break;
        }
        reply.text += buffer[i];
      }
    }
  }
  stream.reset();
  Log("EXIT SEND_COMMAND " + line);
  return reply;
}

int PeerCommandClient::GetLoadFrom(std::string_view server, std::string_view argument) {
  int result = -1;
  try {
    if (PingServer(server) == 0) {
      PeerReply reply = SendCommand(server, kFarmCommandPort, argument);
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
  if (PingServer(server) == 0) reply = SendCommand(server, kFarmCommandPort, "SRVLOAD").text;
  return reply;
}

}  // namespace kavu
