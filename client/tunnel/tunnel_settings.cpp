/*
 * Reads the tunnel's relay address, relay port and HTTP proxy settings from the client key under
 * HKLM into a TunnelSettings, taking the proxy password through the protected-value reader.
 */
#include "client/tunnel/tunnel_settings.h"

#include "platform/protect/protected_value.h"

namespace kavu::client {

void ReadTunnelRegistry(platform::Registry& registry, const platform::Machine& machine,
                        TunnelSettings* settings) {
  auto read = [&](std::string_view name) {
    return platform::ReadRegString(registry, platform::Hive::kLocalMachine, platform::kClientKey,
                                   name)
        .value_or("");
  };
  settings->registry_relay_address = read(kSslRelayAddressValue);
  settings->registry_relay_port = read(kSslPortValue);
  // The TLS port from the registry is the same SSLPort value as the relay port, so it is copied
  // rather than read again.
  settings->registry_tls_port = settings->registry_relay_port;
  std::string password;
  platform::ReadProtectedClientValue(registry, machine, platform::kHttpPasswordValue, &password);
  settings->proxy = {read(kHttpProxyValue), read(kHttpProxyPortValue), read(kHttpUserValue),
                     std::move(password)};
}

}  // namespace kavu::client
