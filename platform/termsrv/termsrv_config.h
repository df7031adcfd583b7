#pragma once

#include <chrono>
#include <cstdint>
#include <string>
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
// The Winlogon desktop of a session, at most: its logon dialog and status messages need little.
inline constexpr uint32_t kLogonDesktopWidth = 1024;
inline constexpr uint32_t kLogonDesktopHeight = 768;

// An eighth of the machine's physical memory (256 MiB when it cannot be read).
uint64_t DefaultLogonMemoryBudget();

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
  // What the desktops of the connections whose user is not checked yet may take together (an
  // estimate of each one's X server, window manager, logon host and capture, by its size); a
  // new one past it waits at most `logon_memory_wait` for room, within its logon deadline, and
  // is refused then. The default is an eighth of the machine's memory.
  uint64_t logon_memory_budget = DefaultLogonMemoryBudget();
  std::chrono::milliseconds logon_memory_wait = std::chrono::seconds(20);
};

// PortNumber, MaxConnections and MaxLogonMemoryMB (the logon memory budget in MiB) of the RDP-Tcp
// key, Shell of the Winlogon key; defaults for what is missing or out of range (a port of 0 or
// above 65535, no connections at all, no memory).
TermsrvConfig ReadTermsrvConfig(Registry& registry);

// The desktop a client asked for, capped at kMaxDesktopSide and rounded down to a multiple of
// 4 (the codecs work on such sizes); at least 64 on each side.
struct DesktopSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const DesktopSize&) const = default;
};
DesktopSize ClampDesktopSize(uint32_t width, uint32_t height);
// The Winlogon desktop for a session of `size`: that size within the logon desktop's.
DesktopSize LogonDesktopSize(DesktopSize size);
// What a desktop of `size` is reckoned to cost before its user is checked.
uint64_t LogonDesktopCost(DesktopSize size);

}  // namespace kavu::platform
