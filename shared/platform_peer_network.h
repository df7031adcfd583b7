#pragma once

#include <memory>
#include <string>

#include "platform/machine/machine.h"
#include "platform/net/pinger.h"
#include "platform/net/resolver.h"
#include "platform/registry/registry.h"
#include "shared/peer_command_client.h"

namespace kavu {

// The peer client's network on a machine: names through the machines' hosts file, the echo
// by ICMP (a TCP probe of the farm port where ICMP may not be sent), and connections made from
// the machine's own address, so that a peer sees which server asks.
class PlatformPeerNetwork final : public PeerNetwork {
 public:
  explicit PlatformPeerNetwork(const platform::Machine& machine);
  // For code outside a machine: the given hosts file and no local address.
  PlatformPeerNetwork(std::unique_ptr<platform::Resolver> resolver, std::string local_address);
  ~PlatformPeerNetwork() override;

  std::optional<std::string> ResolveIPv4(std::string_view name) override;
  int Echo(std::string_view host, std::chrono::milliseconds timeout) override;
  ConnectResult Connect(const std::string& address, int port, std::chrono::milliseconds timeout,
                        std::unique_ptr<FarmStream>* stream) override;

 private:
  std::unique_ptr<platform::Resolver> resolver_;
  std::unique_ptr<platform::Pinger> pinger_;
  std::string local_address_;
};

// The HKLM LocalParams values that set how long the peer client waits for a whole reply and
// for a whole exchange, in milliseconds (the options' defaults when absent, empty or
// not a positive number).
inline constexpr std::string_view kPeerReplyTimeoutValue = "PeerReplyTimeoutMs";
inline constexpr std::string_view kPeerExchangeTimeoutValue = "PeerExchangeTimeoutMs";

PeerClientOptions ReadPeerClientOptions(platform::Registry& registry);

}  // namespace kavu
