#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/resolver.h"
#include "platform/registry/registry.h"
#include "shared/farm_protocol.h"

namespace kavu {

// HKLM client values that tune the roads (the time-outs in milliseconds).
inline constexpr std::string_view kConnectTimeoutValue = "ConnectTimeoutMs";
inline constexpr std::string_view kReplyTimeoutValue = "ReplyTimeoutMs";
inline constexpr std::string_view kRelayCaFileValue = "RelayCAFile";
inline constexpr std::string_view kRelayPinValue = "RelayCertSHA256";

struct FarmClientSettings {
  std::chrono::milliseconds connect_timeout{30000};
  // How long either road waits for the whole reply.
  std::chrono::milliseconds reply_timeout{30000};
  size_t max_reply_bytes = 64u << 20;
  // The relay road's read rule: each read waits this long; a failed read is followed by the
  // pause, and the tenth failed read ends the reply.
  std::chrono::milliseconds relay_read_wait{1000};
  std::chrono::milliseconds relay_failure_pause{500};
  int relay_failed_reads = 10;
  // Trust for the relay's certificate beyond the system's store: a PEM file of CA
  // certificates, and the SHA-256 of one certificate (hex, colons allowed) that is trusted as is.
  std::string relay_ca_file;
  std::string relay_pin_sha256;
  // Where the system's trust store is; empty for OpenSSL's default paths.
  std::string system_ca_file;
  // The local address outgoing connections bind to (an emulated workstation's own); empty: any.
  std::string local_address;
};

// The settings above as HKLM client values give them; absent values keep the defaults.
FarmClientSettings ReadFarmClientSettings(platform::Registry& registry);

// The workstation's road to a farm server: one command per connection, straight to the
// server's farm port, or as a relay command line over TLS when a relay is set. The workstation
// and the set-up program each hand in their own log.
class FarmRoad {
 public:
  using LogSink = std::function<void(std::string_view)>;
  using SecretReader = std::function<std::string()>;

  FarmRoad(const platform::Resolver& resolver, LogSink log, SecretReader shared_secret,
           FarmClientSettings settings = {});
  virtual ~FarmRoad() = default;

  // Both non-empty: every command goes through the relay.
  void SetRelay(std::string address, std::string port);
  const std::string& relay_address() const { return relay_address_; }
  const std::string& relay_port() const { return relay_port_; }

  std::string SendFarmCommand(std::string_view server, int port, std::string_view command);
  // A request of the farm protocol (farm::...Request) to the server's farm port, ended as the
  // workstation ends its requests.
  std::string SendRequest(std::string_view server, std::string_view request);
  std::string SendCommandViaRelay(std::string_view line);
  // Read afresh for every relay command.
  std::string GetSharedSecret() const;
  bool ResolveAddress(std::string_view name, std::string* address) const;

 private:
  std::string SendDirect(const std::string& server, int port, const std::string& command);
  void Log(std::string_view text) const;

  const platform::Resolver& resolver_;
  LogSink log_;
  SecretReader shared_secret_;
  FarmClientSettings settings_;
  std::string relay_address_;
  std::string relay_port_;
};

// A port: a decimal number from 1 to 65535, nothing before or after it.
std::optional<uint16_t> ParsePort(std::string_view text);

// False when a CR, LF or NUL stands anywhere but in the one line end (CR, LF or CR LF) that may
// close the command.
bool IsSingleLine(std::string_view command);

}  // namespace kavu
