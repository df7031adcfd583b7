#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/registry/registry.h"

namespace kavu::platform {

inline constexpr std::string_view kRdpTcpKey =
    "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";
inline constexpr std::string_view kWinlogonKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
inline constexpr char kTermServiceName[] = "TermService";
inline constexpr char kTermServiceDisplayName[] = "Terminal Services";

inline constexpr uint16_t kDefaultRdpPort = 3389;
inline constexpr uint32_t kDefaultMaxConnections = 64;
inline constexpr uint32_t kMaxDesktopSide = 8192;

// What the terminal server reads from the machine's registry at start, and its fixed limits.
struct TermsrvConfig {
  uint16_t port = kDefaultRdpPort;
  // Connections that have not finished their logon yet, in all and from one client address.
  // Past either, the one that has waited longest without progress makes room.
  uint32_t max_connections = kDefaultMaxConnections;
  uint32_t max_connections_per_address = 8;
  // A connection that has not logged on within this time is closed.
  std::chrono::milliseconds logon_timeout = std::chrono::seconds(120);
  // And within each phase before: its connection request, its TLS handshake, its connect data
  // up to Client Info.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds client_info_timeout = std::chrono::seconds(30);
  // The shell of a session whose client names no initial program.
  std::string default_shell = "/usr/bin/xterm";
};

// PortNumber and MaxConnections of the RDP-Tcp key, Shell of the Winlogon key; defaults for
// what is missing or out of range (a port of 0 or above 65535, no connections at all).
TermsrvConfig ReadTermsrvConfig(Registry& registry);

// The desktop a client asked for, capped at kMaxDesktopSide and rounded down to a multiple of
// 4 (the codecs work on such sizes); at least 64 on each side.
struct DesktopSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const DesktopSize&) const = default;
};
DesktopSize ClampDesktopSize(uint32_t width, uint32_t height);

}  // namespace kavu::platform
