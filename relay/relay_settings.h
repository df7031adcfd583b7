#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"
#include "relay/handshake_gate.h"
#include "shared/relay_port.h"

namespace kavu::relay {

inline constexpr std::string_view kServiceName = "KAVUTRANSEC";
inline constexpr std::string_view kServiceDisplayName = "Kavu TLS/SSL Support Service";
inline constexpr std::string_view kEventSource = "KAVUTRANSEC";

// LocalParams values read by the relay and their defaults (absent or empty means default).
inline constexpr std::string_view kBindIpValue = "SSL_Bind2IP";
inline constexpr std::string_view kPortValue = kSslPortValue;
inline constexpr std::string_view kFqdnValue = "myFQDN";
inline constexpr std::string_view kRdpIpValue = "RDPLoopbackIP";
inline constexpr std::string_view kRdpPortValue = "RDPLoopbackPort";
inline constexpr std::string_view kRelayEnableValue = "SSLRelayEnable";
inline constexpr std::string_view kKeyPoolValue = "SSL_KeyPoolSize";
inline constexpr std::string_view kHelloTimeoutValue = "SSL_HelloTimeout";  // seconds
inline constexpr std::string_view kMaxHandshakesValue = "SSL_MaxHandshakes";
inline constexpr std::string_view kHandshakesPerIpValue = "SSL_HandshakesPerIP";
inline constexpr std::string_view kKeysPerIpValue = "SSL_KeysPerIPPerSecond";
inline constexpr std::string_view kKeysAtOnceValue = "SSL_KeysMadeAtOnce";

inline constexpr std::string_view kDefaultBindIp = "0.0.0.0";
inline constexpr std::string_view kDefaultPort = kDefaultSslPort;
inline constexpr std::string_view kDefaultRdpIp = "127.0.0.1";
inline constexpr std::string_view kDefaultRdpPort = "3389";
inline constexpr size_t kDefaultKeyPoolSize = 8;
inline constexpr size_t kMaxKeyPoolSize = 256;
inline constexpr size_t kDefaultHelloTimeoutSeconds = 10;
inline constexpr size_t kDefaultMaxHandshakes = 64;
inline constexpr size_t kDefaultHandshakesPerIp = 16;
inline constexpr size_t kDefaultKeysPerIpPerSecond = 4;
inline constexpr size_t kDefaultKeysMadeAtOnce = 2;
inline constexpr size_t kMaxKeysMadeAtOnce = 64;

// Either RDP value set to this switches relaying off.
inline constexpr std::string_view kInvalidTarget = "&INVALID&";

// A string value below the root named "HKLM"/"HKEY_LOCAL_MACHINE", "HKCR"/"HKEY_CLASSES_ROOT"
// or "HKCU"/"HKEY_CURRENT_USER" (any other name means HKLM); empty when absent.
std::string ReadRegString(platform::Registry& registry, std::string_view root_name,
                          std::string_view key, std::string_view value);

// A LocalParams value, or `default_value` when it is absent or empty.
std::string ReadLocalParam(platform::Registry& registry, std::string_view value,
                           std::string_view default_value);

// Read once when the service starts. A count that is not a positive whole number means its
// default.
struct ListenSettings {
  std::string bind_ip;
  std::string port;
  size_t key_pool_size = kDefaultKeyPoolSize;
  // Keys made at once for the whole relay, the processors a flood of ClientHellos can take.
  size_t keys_made_at_once = kDefaultKeysMadeAtOnce;
  // How long an accepted connection may take to send its whole ClientHello.
  std::chrono::seconds hello_timeout{kDefaultHelloTimeoutSeconds};
  GateLimits gate{kDefaultMaxHandshakes, kDefaultHandshakesPerIp, kDefaultKeysPerIpPerSecond};
};
ListenSettings ReadListenSettings(platform::Registry& registry);

// Read for each connection.
struct RdpTarget {
  std::string ip;
  std::string port;
  bool relaying() const { return ip != kInvalidTarget && port != kInvalidTarget; }
};
RdpTarget ReadRdpTarget(platform::Registry& registry);

// The name for a connection's certificate: myFQDN, or this machine's name when it is unset.
std::string CertificateHostName(platform::Registry& registry, std::string_view machine_name);

}  // namespace kavu::relay
