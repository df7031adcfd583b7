/*
 * Fills a TunnelSettings from the HKLM client key: the relay address and port, and the HTTP
 * proxy's host, port, user and password, each an empty string when the value is missing.
 */
#include "client/launch/tunnel_settings.h"

namespace kavu::client {

void ReadTunnelRegistry(platform::Registry& registry, TunnelSettings* settings) {
  auto read = [&](std::string_view name) {
    return platform::ReadRegString(registry, platform::Hive::kLocalMachine, platform::kClientKey,
                                   name)
        .value_or("");
  };
  settings->registry_relay_address = read(kSslRelayAddressValue);
  settings->registry_relay_port = read(kSslPortValue);
  // No TLS port value is read: it takes the relay port's text.
  settings->registry_tls_port = settings->registry_relay_port;
  settings->proxy = {read(kHttpProxyValue), read(kHttpProxyPortValue), read(kHttpUserValue),
                     read(kHttpPasswordValue)};
}

}  // namespace kavu::client
