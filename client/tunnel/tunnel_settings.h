#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/machine/machine.h"
#include "platform/net/machine_address.h"
#include "platform/net/resolver.h"
#include "platform/registry/registry.h"
#include "shared/tls_relay_copy.h"

namespace kavu::client {

// The HKLM client values of the tunnel and of the HTTP proxy. "SSLport" and "SSLPort" are one
// value, as value names compare without regard to case.
inline constexpr std::string_view kSslRelayAddressValue = "SSLRelayAddress";
inline constexpr std::string_view kSslPortValue = "SSLPort";
inline constexpr std::string_view kHttpProxyValue = "HTTPproxy";
inline constexpr std::string_view kHttpProxyPortValue = "HTTPproxyPort";
inline constexpr std::string_view kHttpUserValue = "HTTPusername";

struct HttpProxy {
  std::string host, port, user, password;
  bool set() const { return !host.empty() && !port.empty(); }
};

// What the tunnel is told when it starts; the connection threads only read it.
struct TunnelSettings {
  std::string target;             // the server the control was to reach
  int tls_port = -1;              // from the launch; -1: the HKLM value, else 13389
  std::string registry_tls_port;  // HKLM client SSLport
  bool ignore_global_registry = false;
  std::string registry_relay_address, registry_relay_port;  // HKLM SSLRelayAddress, SSLPort
  HttpProxy proxy;
  platform::AddressRule address_rule;  // the workstation's own loopback address
  const platform::Resolver* resolver = nullptr;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds handshake_timeout{30000};
  std::chrono::milliseconds pump_timeout{120000};
  std::chrono::milliseconds target_line_pause{500};
  // Bounds of a proxy's answer.
  size_t proxy_max_line = 8192;
  int proxy_max_lines = 64;
};

// Fills the registry fields of `settings` (the relay, the TLS port and the proxy) from HKLM,
// the proxy's password through the machine's protected reader; values that cannot be read
// count as empty.
void ReadTunnelRegistry(platform::Registry& registry, const platform::Machine& machine,
                        TunnelSettings* settings);

// The values the tunnel's threads share with the session window. Each connection writes its
// results once; the window reads them from its timer and its event handlers.
class TunnelShared {
 public:
  void SetRelay(const std::string& address, const std::string& port) {
    std::lock_guard<std::mutex> lock(mutex_);
    relay_address_ = address;
    relay_port_ = port;
  }
  std::pair<std::string, std::string> Relay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {relay_address_, relay_port_};
  }
  // A failed connection: the message for the end of the launch, which ends unless the window
  // is reconnecting.
  void Fail(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_error_ = message;
    if (!reconnecting_) end_launch_ = true;
  }
  void SetReconnecting(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    reconnecting_ = on;
  }
  void SetPeer(long verify_result, const std::string& common_name) {
    std::lock_guard<std::mutex> lock(mutex_);
    tls_verify_result_ = verify_result;
    certificate_name_ = common_name;
  }
  std::string pending_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_error_;
  }
  bool end_launch() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_launch_;
  }
  long tls_verify_result() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tls_verify_result_;
  }
  std::string certificate_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return certificate_name_;
  }

 private:
  mutable std::mutex mutex_;
  std::string relay_address_, relay_port_;
  std::string pending_error_;
  bool end_launch_ = false;
  bool reconnecting_ = false;
  long tls_verify_result_ = -1;
  std::string certificate_name_;
};

}  // namespace kavu::client
