/*
 * Derives terminal server settings: a default logon memory budget from physical memory, overrides
 * from the registry, and clamped desktop sizes with their estimated memory cost.
 */
#include "platform/termsrv/termsrv_config.h"

#include <unistd.h>

#include <algorithm>

namespace kavu::platform {

uint64_t DefaultLogonMemoryBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return uint64_t{256} << 20;
  // For example, 4 GiB of physical memory gives a 512 MiB budget.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 8;
}

TermsrvConfig ReadTermsrvConfig(Registry& registry) {
  TermsrvConfig config;
  std::optional<uint32_t> port =
      ReadRegDword(registry, Hive::kLocalMachine, kRdpTcpKey, "PortNumber");
  // A port of 0 or above 65535 keeps the default.
  if (port && *port > 0 && *port <= 0xFFFF) config.port = static_cast<uint16_t>(*port);
  std::optional<uint32_t> max =
      ReadRegDword(registry, Hive::kLocalMachine, kRdpTcpKey, "MaxConnections");
  if (max && *max > 0) config.max_connections = *max;
  std::optional<uint32_t> budget =
      ReadRegDword(registry, Hive::kLocalMachine, kRdpTcpKey, "MaxLogonMemoryMB");
  // The value is in MiB: 300 becomes 314572800 bytes.
  if (budget && *budget > 0) config.logon_memory_budget = uint64_t{*budget} << 20;
  std::optional<std::string> shell =
      ReadRegString(registry, Hive::kLocalMachine, kWinlogonKey, "Shell");
  if (shell && !shell->empty()) config.default_shell = *shell;
  return config;
}

DesktopSize ClampDesktopSize(uint32_t width, uint32_t height) {
  // Clamps, then rounds down to a multiple of 4: 1366 gives 1364, 30 gives 64 and 10000 gives
  // 8192.
  auto side = [](uint32_t v) { return std::clamp<uint32_t>(v, 64, kMaxDesktopSide) / 4 * 4; };
  return {side(width), side(height)};
}

DesktopSize LogonDesktopSize(DesktopSize size) {
  return ClampDesktopSize(std::min(size.width, kLogonDesktopWidth),
                          std::min(size.height, kLogonDesktopHeight));
}

uint64_t LogonDesktopCost(DesktopSize size) {
  // An X server without GL, a window manager, a logon host and the connection's own part, and
  // the screen twice: the X server's and the capture's copy.
  constexpr uint64_t kFixed = uint64_t{40} << 20;
  // For 1024x768, the screen costs 786432 pixels × 4 bytes × 2 = 6 MiB, which makes 46 MiB in all.
  return kFixed + uint64_t{size.width} * size.height * 4 * 2;
}

}  // namespace kavu::platform
