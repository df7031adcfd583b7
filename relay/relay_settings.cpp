#include "relay/relay_settings.h"

#include <algorithm>
#include <charconv>

#include "platform/base/text.h"

namespace kavu::relay {

using platform::EqualsNoCase;
using platform::Hive;

std::string ReadRegString(platform::Registry& registry, std::string_view root_name,
                          std::string_view key, std::string_view value) {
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
  return text.empty() ? std::string(default_value) : text;
}

ListenSettings ReadListenSettings(platform::Registry& registry) {
  ListenSettings s;
  s.bind_ip = ReadLocalParam(registry, kBindIpValue, kDefaultBindIp);
  s.port = ReadLocalParam(registry, kPortValue, kDefaultPort);
  std::string pool = ReadLocalParam(registry, kKeyPoolValue, "");
  size_t n = 0;
  auto [end, ec] = std::from_chars(pool.data(), pool.data() + pool.size(), n);
  if (!pool.empty() && ec == std::errc() && end == pool.data() + pool.size()) {
    s.key_pool_size = std::min(n, kMaxKeyPoolSize);
  }
  return s;
}

RdpTarget ReadRdpTarget(platform::Registry& registry) {
  return {ReadLocalParam(registry, kRdpIpValue, kDefaultRdpIp),
          ReadLocalParam(registry, kRdpPortValue, kDefaultRdpPort)};
}

std::string CertificateHostName(platform::Registry& registry, std::string_view machine_name) {
  return ReadLocalParam(registry, kFqdnValue, machine_name);
}

}  // namespace kavu::relay
