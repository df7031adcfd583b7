#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/launch/launch_settings.h"
#include "client/logon_account.h"
#include "platform/registry/registry.h"
#include "shared/farm_protocol.h"

namespace kavu::client {

// The HKLM client value that holds the one-byte mask of the hidden lines (decimal), and its
// default.
inline constexpr std::string_view kHiddenLineMaskValue = "HiddenLineMask";
inline constexpr uint8_t kDefaultHiddenLineMask = 0x5A;
// The mask from HKLM (a DWORD, or a decimal string), the default when absent or out of range.
uint8_t ReadHiddenLineMask(platform::Registry& registry);

inline constexpr std::string_view kNoServersMessage =
    "No Kavu servers are available to service this request";
inline constexpr std::string_view kNoServerForApplicationMessage =
    "Cannot start application because\r\n   - either the required Kavu server is offline\r\n"
    "   - you have specified an application that is no longer available\r\n"
    "   - or the server limit has been reached for this application";
inline constexpr std::string_view kMalformedLaunchFileMessage =
    "The launch file is damaged or incomplete, so the application cannot be started";
inline constexpr std::string_view kRefusedDocumentMessage =
    "The document's path holds characters that cannot be passed to the application";
// The largest desktop that runs seamless, from the HKLM client values (a DWORD, or a decimal
// string, from 1 to 65535); the default for each one that is absent or out of range.
inline constexpr std::string_view kSeamlessMaxWidthValue = "SeamlessMaxWidth";
inline constexpr std::string_view kSeamlessMaxHeightValue = "SeamlessMaxHeight";
struct SeamlessLimits {
  int width = 1280;
  int height = 1024;
  bool Exceeded(const WindowBounds& screen) const {
    return screen.width > width || screen.height > height;
  }
};
SeamlessLimits ReadSeamlessLimits(platform::Registry& registry);

// The rectangle that holds every monitor; empty without monitors.
WindowBounds DesktopBounds(const std::vector<WindowBounds>& monitors);
// A seamless session covers the desktop but this strip at its bottom, left to the
// workstation's task bar.
inline constexpr int kTaskbarStrip = 32;

// The fixed window of a WINDOW4 mode other than seamless, at the origin.
WindowBounds FixedWindowSize(farm::WindowMode mode);

// The window a launch asks for: seamless, or fixed at these bounds.
struct LaunchWindow {
  bool seamless = false;
  WindowBounds fixed;
  bool operator==(const LaunchWindow&) const = default;
};
// The window of a WINDOW4 mode.
LaunchWindow WindowForMode(farm::WindowMode mode);

// The names under which the user stops the large-desktop notices from being shown again.
inline constexpr std::string_view kBigScreenQuestion = "bigscreen";
inline constexpr std::string_view kSingleMonitorQuestion = "singlemonitor";

// The window fitted to the workstation's desktop, and the notice that tells the user why it
// differs from the one asked for (empty when it does not).
struct DesktopFit {
  LaunchWindow window;
  // The bounds the window takes when it is created.
  WindowBounds bounds;
  int single_monitor_width = -1, single_monitor_height = -1;
  std::string_view notice;
};
// A seamless window on a desktop past the limits keeps to monitor 0, or becomes a fixed window
// of monitor 0's size within the limits when monitor 0 alone is past them.
DesktopFit FitToDesktop(const LaunchWindow& asked, const WindowBounds& desktop,
                        const WindowBounds& monitor0, const SeamlessLimits& limits);

// The large-desktop notices, naming the limits.
std::string BigScreenNotice(const SeamlessLimits& limits);
std::string SingleMonitorNotice(const SeamlessLimits& limits);
inline constexpr std::string_view kRedirectionQuestion =
    "This launch file names a server that is not one of your Kavu farm's.  "
    "Do you want to make your drives, printers and ports available to it?";

// What a launch file may be: larger files, or more lines, are damaged.
inline constexpr size_t kMaxLaunchFileBytes = 1u << 20;
inline constexpr size_t kMaxLaunchFileLines = 1024;
// The sides of a fixed-size window a launch file may ask for.
inline constexpr int kMaxWindowSide = 8192;

// Server text of a launch file or a BEST4 reply: the text after the first ":" is a port only
// when it is a decimal number from 1 to 65535; otherwise the whole text is the host, and
// `bad_port` says that the colon was followed by a number outside the ports.
struct ServerText {
  std::string host;
  std::string port;         // empty when none
  bool empty_port = false;  // "host:" with nothing after the colon
  bool bad_port = false;
};
ServerText SplitServerText(std::string_view text);

// A server as line 0 of a launch file or a BEST4 reply names it: the prefix "SSL:" (exact
// letters) for TLS, then the server text. Nullopt when a number that is no port follows the
// host's colon.
struct LaunchServer {
  bool tls = false;
  ServerText text;
};
std::optional<LaunchServer> ParseLaunchServer(std::string_view text);

// A launch file as it stands, before anything is negotiated.
inline constexpr std::string_view kGetBest = "*GETBEST*";
// The relay line "*RELAY=" host ":" port; a text without ":" names no relay.
struct RelayLine {
  std::string address;
  std::string port;  // a port in its plain form, or empty
};
// The flag lines.
struct LaunchFlags {
  bool delete_me = false;
  bool drives = false, printers = false, ports = false;
};
// "*GETBEST*", the farm server to ask and the application's reference key.
struct BestServerForm {
  std::string server;
  std::string key;
};
// The connection as the file gives it.
struct DirectForm {
  LaunchServer server;
  std::string program_line;
  std::string working_directory;
  LaunchWindow window;
  // The hidden user and password lines, both or neither.
  std::string hidden_user, hidden_password;
};
struct LaunchFile {
  // Nothing of the file is used: too large, too many lines, or a relay port that is no port.
  bool damaged = false;
  std::optional<RelayLine> relay;
  LaunchFlags flags;
  // Empty when the numbered lines fit neither form; the relay and flag lines still count.
  std::variant<std::monostate, BestServerForm, DirectForm> form;
};
LaunchFile ParseLaunchFile(std::string_view text);
// Nullopt when the file cannot be opened or is not a regular file. Reads no more than one byte
// past the bound, so that a larger file shows as damaged.
std::optional<LaunchFile> ReadLaunchFile(const std::filesystem::path& file);

std::string DecodeHiddenText(std::string_view hex, uint8_t mask);
// Fills user, domain and password of `settings` (all three cleared first).
void ReadHiddenCredentials(std::string_view user_line, std::string_view password_line, uint8_t mask,
                           LaunchSettings* settings);

// What LoadLaunchFile needs of the rest of the client, so that tests can give their own.
struct LaunchEnvironment {
  std::filesystem::path launch_file;
  std::string document;  // the third argument; empty when none
  uint8_t hidden_mask = kDefaultHiddenLineMask;
  // HKLM SSLRelayAddress and SSLPort.
  std::string client_relay_address, client_relay_port;
  Account account;
  std::vector<std::string> server_list;  // the farm's list, alternate names included
  // Sends one farm command to `server` (port 30000) through the relay last set.
  std::function<std::string(const std::string& server, const std::string& command)> farm_command;
  std::function<void(const std::string& address, const std::string& port)> set_relay;
  std::function<bool(const std::string& server)> session_exists;
  std::function<void(const std::string& program, const std::string& directory)> queue_start;
  // The monitors, monitor 0 first.
  std::vector<WindowBounds> monitors = {{0, 0, 1024, 768}};
  SeamlessLimits seamless_limits;
  std::function<bool(const std::string& name)> should_ask;
  std::function<void(const std::string& name)> suppress;
  // A notice in the confirmation dialog; true when its check box was ticked.
  std::function<bool(std::string_view text)> notice;
  std::function<bool(std::string_view question)> ask_yes_no;
  std::function<void(std::string_view text)> error_dialog;
  std::function<void(std::string_view text)> warning_dialog;
  std::function<void()> close_connecting_window;
};

enum class LaunchResult {
  kConnect,  // the settings are complete
  kEnd,      // the launch is over (the timer shows pending_error, if any)
  kExitNow,  // the process ends at once
};

LaunchResult LoadLaunchFile(const LaunchEnvironment& env, LaunchSettings* settings);

// The server to negotiate with, or "*NO_AVAILABLE_SERVERS*": the named one when it is in the
// server list and answers, else the first of the list that answers.
std::string FindReachableServer(const LaunchEnvironment& env, const std::string& server);

// The user, domain and password the control is given: the launch file's hidden ones when all
// three are there, else the launch account with the cached password, which only a server of
// the farm gets.
struct SessionCredentials {
  std::string user, domain, password;
  bool operator==(const SessionCredentials&) const = default;
};
SessionCredentials ChooseCredentials(const LaunchSettings& settings, const Account& account,
                                     const std::function<std::string()>& read_cached_password);

// The message shown for a pending text when the launch ends.
std::string TranslatePendingError(const std::string& pending);

}  // namespace kavu::client
