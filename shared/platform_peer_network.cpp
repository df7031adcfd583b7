/*
 * Implements PeerNetwork on the platform. Names are looked up through a resolver, the echo goes
 * through a pinger built on that same resolver, and TCP connections are wrapped as farm streams.
 * ReadPeerClientOptions separately reads the two peer client time-outs from the registry.
 */
#include "shared/platform_peer_network.h"

#include <arpa/inet.h>

#include "platform/net/fallback_pinger.h"
#include "platform/net/hosts_resolver.h"
#include "platform/net/tcp_connector.h"
#include "platform/net/tcp_stream.h"
#include "shared/farm_transport.h"

namespace kavu {

namespace {

// inet_pton returns 1 only for a dotted IPv4 address, so "::1" or a host name gives false.
bool IsIPv4(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

}  // namespace

PlatformPeerNetwork::PlatformPeerNetwork(const platform::Machine& machine)
    : PlatformPeerNetwork(std::make_unique<platform::HostsResolver>(machine.HostsFile()),
                          machine.address()) {}

PlatformPeerNetwork::PlatformPeerNetwork(std::unique_ptr<platform::Resolver> resolver,
                                         std::string local_address)
    : resolver_(std::move(resolver)),
      pinger_(platform::MakeSystemPinger(*resolver_)),
      local_address_(std::move(local_address)) {}

PlatformPeerNetwork::~PlatformPeerNetwork() = default;

// A name that resolves to anything other than an IPv4 literal, such as an IPv6 address, counts as
// unresolved.
std::optional<std::string> PlatformPeerNetwork::ResolveIPv4(std::string_view name) {
  std::optional<std::string> address = resolver_->Resolve(name);
  if (!address || !IsIPv4(*address)) return std::nullopt;
  return address;
}

// A reply gives 0, no reply gives 1, and every other ping status gives 3.
int PlatformPeerNetwork::Echo(std::string_view host, std::chrono::milliseconds timeout) {
  platform::PingResult result = pinger_->Ping(std::string(host), timeout);
  switch (result.status) {
    case platform::PingStatus::kReply:
      return 0;
    case platform::PingStatus::kNoReply:
      return 1;
    default:
      return 3;
  }
}

PeerNetwork::ConnectResult PlatformPeerNetwork::Connect(const std::string& address, int port,
                                                        std::chrono::milliseconds timeout,
                                                        std::unique_ptr<FarmStream>* stream) {
  // Checked before the cast to uint16_t, where 65536 would become 0.
  if (port <= 0 || port > 65535) return ConnectResult::kFailed;
  // The emulated machines share the host's loopback network; only there does the machine's own
  // address route.
  std::string local;
  if (address.starts_with("127.") && local_address_.starts_with("127.")) local = local_address_;
  platform::ConnectError error = platform::ConnectError::kNone;
  std::optional<platform::TcpStream> tcp = platform::TcpConnect(
      address, static_cast<uint16_t>(port), timeout, *resolver_, local, &error);
  if (!tcp) {
    // Only a failure to make the socket is kNoSocket; a refused or timed-out connection is
    // kFailed.
    return error == platform::ConnectError::kSocket ? ConnectResult::kNoSocket
                                                    : ConnectResult::kFailed;
  }
  *stream = MakeTcpFarmStream(std::move(*tcp), timeout);
  return ConnectResult::kConnected;
}

PeerClientOptions ReadPeerClientOptions(platform::Registry& registry) {
  PeerClientOptions options;
  // Keeps the default when the value is missing, not a string, not a decimal, zero or negative:
  // "0" keeps it, while "2500" gives 2500 ms.
  auto read = [&](std::string_view name, std::chrono::milliseconds* into) {
    platform::RegValue value;
    if (registry.QueryValue(platform::Hive::kLocalMachine, platform::kLocalParamsKey, name,
                            &value) != platform::kErrorSuccess) {
      return;
    }
    if (auto text = value.AsString()) {
      if (auto ms = ParseDecimal(*text); ms && *ms > 0) *into = std::chrono::milliseconds(*ms);
    }
  };
  read(kPeerReplyTimeoutValue, &options.reply_timeout);
  read(kPeerExchangeTimeoutValue, &options.exchange_timeout);
  return options;
}

}  // namespace kavu
