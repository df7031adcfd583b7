/*
 * Reads the relay's settings from the local parameters key under HKLM, where a missing or empty
 * value falls back to a default. ReadListenSettings gathers the listener's address and port as
 * text, then the numbers, each parsed and clamped, into one ListenSettings.
 */
#include "relay/relay_settings.h"

#include <algorithm>
#include <optional>

#include "platform/base/number.h"
#include "platform/base/text.h"

namespace kavu::relay {

using platform::EqualsNoCase;
using platform::Hive;

std::string ReadRegString(platform::Registry& registry, std::string_view root_name,
                          std::string_view key, std::string_view value) {
  // Any root name not recognised, in any letter case, reads from HKLM.
  Hive hive = Hive::kLocalMachine;
  if (EqualsNoCase(root_name, "HKCR") || EqualsNoCase(root_name, "HKEY_CLASSES_ROOT")) {
    hive = Hive::kClassesRoot;
  } else if (EqualsNoCase(root_name, "HKCU") || EqualsNoCase(root_name, "HKEY_CURRENT_USER")) {
    hive = Hive::kCurrentUser;
  }
  return platform::ReadRegString(registry, hive, key, value).value_or("");
}

std::string ReadLocalParam(platform::Registry& registry, std::string_view value,
                           std::string_view default_value) {
  std::string text = ReadRegString(registry, "HKLM", platform::kLocalParamsKey, value);
  // An empty stored value counts as missing.
  return text.empty() ? std::string(default_value) : text;
}

namespace {

// A whole decimal number, or nullopt.
std::optional<size_t> ReadCount(platform::Registry& registry, std::string_view value) {
  return platform::ParseNumber<size_t>(ReadLocalParam(registry, value, ""));
}

size_t ReadPositive(platform::Registry& registry, std::string_view value, size_t default_value) {
  std::optional<size_t> n = ReadCount(registry, value);
  // Zero and text that yields no number both give the default.
  return n && *n > 0 ? *n : default_value;
}

}  // namespace

ListenSettings ReadListenSettings(platform::Registry& registry) {
  ListenSettings s;
  s.bind_ip = ReadLocalParam(registry, kBindIpValue, kDefaultBindIp);
  s.port = ReadLocalParam(registry, kPortValue, kDefaultPort);
  // The pool size may be 0, unlike the other counts; a value that yields no number keeps the
  // default in ListenSettings.
  if (std::optional<size_t> pool = ReadCount(registry, kKeyPoolValue)) {
    s.key_pool_size = std::min(*pool, kMaxKeyPoolSize);
  }
  s.keys_made_at_once = std::min(ReadPositive(registry, kKeysAtOnceValue, kDefaultKeysMadeAtOnce),
                                 kMaxKeysMadeAtOnce);
  // Whole seconds from 1 to 3600.
  s.hello_timeout = std::chrono::seconds(std::min<size_t>(
      ReadPositive(registry, kHelloTimeoutValue, kDefaultHelloTimeoutSeconds), 3600));
  s.gate.max_handshakes = ReadPositive(registry, kMaxHandshakesValue, kDefaultMaxHandshakes);
  // Never more than the overall cap: 16 per address with 10 overall gives 10.
  s.gate.handshakes_per_address =
      std::min(ReadPositive(registry, kHandshakesPerIpValue, kDefaultHandshakesPerIp),
               s.gate.max_handshakes);
  // Whole keys only, at least 1, so the gate's burst is at least 2.
  s.gate.keys_per_address_per_second =
      static_cast<double>(ReadPositive(registry, kKeysPerIpValue, kDefaultKeysPerIpPerSecond));
  return s;
}

RdpTarget ReadRdpTarget(platform::Registry& registry) {
  return {ReadLocalParam(registry, kRdpIpValue, kDefaultRdpIp),
          ReadLocalParam(registry, kRdpPortValue, kDefaultRdpPort)};
}

std::string CertificateHostName(platform::Registry& registry, std::string_view machine_name) {
  // A stored name wins over the machine's own.
  return ReadLocalParam(registry, kFqdnValue, machine_name);
}

}  // namespace kavu::relay
