#include "platform/termsrv/termsrv_config.h"

#include <algorithm>

namespace kavu::platform {

TermsrvConfig ReadTermsrvConfig(Registry& registry) {
  TermsrvConfig config;
  std::optional<uint32_t> port =
      ReadRegDword(registry, Hive::kLocalMachine, kRdpTcpKey, "PortNumber");
  if (port && *port > 0 && *port <= 0xFFFF) config.port = static_cast<uint16_t>(*port);
  std::optional<uint32_t> max =
      ReadRegDword(registry, Hive::kLocalMachine, kRdpTcpKey, "MaxConnections");
  if (max && *max > 0) config.max_connections = *max;
  std::optional<std::string> shell =
      ReadRegString(registry, Hive::kLocalMachine, kWinlogonKey, "Shell");
  if (shell && !shell->empty()) config.default_shell = *shell;
  return config;
}

DesktopSize ClampDesktopSize(uint32_t width, uint32_t height) {
  auto side = [](uint32_t v) { return std::clamp<uint32_t>(v, 64, kMaxDesktopSide) / 4 * 4; };
  return {side(width), side(height)};
}

}  // namespace kavu::platform
