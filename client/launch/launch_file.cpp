/*
 * Reads a launch file and turns it into launch settings. ReadLaunchFile reads a bounded regular
 * file. ParseLaunchFile splits it into an optional relay line, star flags and either a best-server
 * form or a direct form. LoadLaunchFile applies these in order: the relay, the flags, a farm
 * negotiation or the direct form's server, the document substitution, the device question, the
 * existing-session check and the desktop fit. Errors are left in pending_error with end_launch
 * set, for TranslatePendingError to word. ChooseCredentials then picks between the file's hidden
 * credentials and the workstation account.
 */
#include "client/launch/launch_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <optional>

#include "platform/base/number.h"
#include "shared/farm_files.h"
#include "shared/farm_protocol.h"
#include "shared/mycrypt.h"

namespace kavu::client {

namespace {

constexpr std::string_view kNoAvailableServers = "*NO_AVAILABLE_SERVERS*";

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         Upper(std::string(text.substr(0, prefix.size()))) == Upper(std::string(prefix));
}

bool SameNoCase(std::string_view a, std::string_view b) {
  return Upper(std::string(a)) == Upper(std::string(b));
}

std::optional<int> Decimal(std::string_view text) {
  // Texts longer than nine characters are refused before parsing, so a value that passes, at most
  // 999999999, fits in an int.
  if (text.size() > 9) return std::nullopt;
  std::optional<uint32_t> value = platform::ParseNumber<uint32_t>(text);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

// A port: a decimal number from 1 to 65535, in its plain form.
std::optional<std::string> PortText(std::string_view text) {
  std::optional<int> port = Decimal(text);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  // The port is returned re-rendered from the number rather than as the text spelled it.
  return std::to_string(*port);
}

void DeleteLaunchFile(const LaunchEnvironment& env) {
  std::error_code ec;
  std::filesystem::remove(env.launch_file, ec);  // a failure to delete is ignored
}

// Like EndWith, but with the fixed malformed-file message; callers return its kEnd directly.
LaunchResult Malformed(LaunchSettings* settings) {
  settings->pending_error = kMalformedLaunchFileMessage;
  settings->end_launch = true;
  return LaunchResult::kEnd;
}

LaunchResult EndWith(LaunchSettings* settings, const std::string& reply) {
  settings->pending_error = reply;
  settings->end_launch = true;
  return LaunchResult::kEnd;
}

// Alternate names are entries of the list like any other.
bool InServerList(const LaunchEnvironment& env, std::string_view name) {
  return std::any_of(env.server_list.begin(), env.server_list.end(),
                     [&](const std::string& n) { return !n.empty() && SameNoCase(n, name); });
}

bool HasControlOrQuote(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7F || c == '"'; });
}

// The server of line 0 or of a BEST4 reply into the settings. Line 0's port serves both roads;
// the reply's is the relay service's when TLS is on and the RDP port otherwise.
void TakeServer(const LaunchServer& server, bool from_reply, LaunchSettings* settings) {
  if (server.tls) settings->use_tls = true;
  settings->server_name = server.text.host;
  if (server.text.port.empty()) return;
  // The port text came through PortText in SplitServerText, so Decimal always has a value here.
  const int port = *Decimal(server.text.port);
  // Example: a reply "SSL:ts2:443" sets use_tls and tls_port 443 and leaves rdp_port alone;
  // without TLS, a reply's port goes to rdp_port.
  if (!from_reply) {
    settings->rdp_port = server.text.port;
    settings->tls_port = port;
  } else if (settings->use_tls) {
    settings->tls_port = port;
  } else {
    settings->rdp_port = server.text.port;
  }
}

// The lines of a text, CR LF or LF; nullopt past kMaxLaunchFileLines.
std::optional<std::vector<std::string>> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    // The count is checked before each push, so a text of exactly kMaxLaunchFileLines lines is
    // accepted and one more line fails.
    if (lines.size() == kMaxLaunchFileLines) return std::nullopt;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    // Dropping one trailing CR turns CR LF endings into plain lines; a final newline adds no empty
    // line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The numbered lines, once the relay and flag lines are gone.
std::variant<std::monostate, BestServerForm, DirectForm> ParseForm(
    const std::vector<std::string>& lines) {
  if (lines.empty() || lines[0].empty()) return {};
  // The marker must match exactly, with no case folding, unlike the flag lines.
  if (lines[0] == kGetBest) {
    // Further lines are not read.
    if (lines.size() < 3 || lines[1].empty() || lines[2].empty()) return {};
    return BestServerForm{lines[1], lines[2]};
  }
  std::optional<LaunchServer> server = ParseLaunchServer(lines[0]);
  if (!server || lines.size() < 4) return {};
  DirectForm direct{*server, lines[1], lines[2], {lines[3] == "1", {}}, {}, {}};
  size_t hidden = 4;
  if (!direct.window.seamless) {
    if (lines.size() < 8) return {};
    std::optional<int> bounds[4];
    for (size_t i = 0; i < 4; ++i) bounds[i] = Decimal(lines[4 + i]);
    for (const std::optional<int>& b : bounds) {
      if (!b) return {};
    }
    // Left and top may be any decoded value, but width and height must lie in 1..kMaxWindowSide.
    for (const std::optional<int>& side : {bounds[2], bounds[3]}) {
      if (*side < 1 || *side > kMaxWindowSide) return {};
    }
    direct.window.fixed = {*bounds[0], *bounds[1], *bounds[2], *bounds[3]};
    hidden = 8;
  }
  if (lines.size() >= hidden + 2 && !lines[hidden].empty() && !lines[hidden + 1].empty()) {
    direct.hidden_user = lines[hidden];
    direct.hidden_password = lines[hidden + 1];
  }
  return direct;
}

// A document of this workstation as the session sees the client's drives: the drive X of
// X:\dir\file becomes \\tsclient\X\dir\file; a path below the root "/" is taken the same way
// with "/" as its drive, so that /dir/file becomes \\tsclient\dir\file.
std::string ClientDrivePath(const std::string& document) {
  // Example: C:\docs\a.txt gives \\tsclient\C\docs\a.txt; the colon goes because the second
  // character is skipped.
  if (!document.starts_with('/'))
    return "\\\\tsclient\\" + document.substr(0, 1) +
           (document.size() > 2 ? document.substr(2) : "");
  // All leading slashes are skipped, so //dir/file also gives \\tsclient\dir\file, and "/" alone
  // gives \\tsclient\.
  const size_t from = document.find_first_not_of('/');
  std::string rest = from == std::string::npos ? std::string() : document.substr(from);
  std::replace(rest.begin(), rest.end(), '/', '\\');
  return "\\\\tsclient\\" + rest;
}

// RELAY, DEVS, BEST4 and WINDOW4 of a best-server file, in this order. Nullopt when the launch
// goes on with `window`.
std::optional<LaunchResult> NegotiateBestServer(const LaunchEnvironment& env,
                                                const BestServerForm& form,
                                                const std::function<void()>& set_relay,
                                                LaunchSettings* s, LaunchWindow* window) {
  std::string server = form.server;
  // With a server list, the named server is swapped for the first one that answers, or for the
  // no-servers marker.
  if (!env.server_list.empty()) server = FindReachableServer(env, server);
  if (server == kNoAvailableServers) {
    if (env.error_dialog) env.error_dialog(kNoServersMessage);
    return LaunchResult::kExitNow;
  }
  auto ask = [&](const std::string& request) {
    return env.farm_command(server, farm::WorkstationLine(request));
  };

  std::string reply = ask(farm::RelayRequest(form.key));
  // Each farm reply that reports a failure ends the launch with that reply as the pending error.
  if (farm::IsFailureReply(reply)) return EndWith(s, reply);
  // A reply that is not a relay answer leaves the current relay in place; a relay answer with a
  // bad port ends the launch.
  if (std::optional<farm::RelayReply> relay = farm::ParseRelayReply(reply)) {
    std::optional<std::string> port = PortText(relay->port);
    if (!port) return EndWith(s, std::string(kErrSendCmd));
    s->relay_address = relay->address;
    s->relay_port = *port;
    // set_relay hands the new address and port to the environment at once, before the remaining
    // requests go out.
    set_relay();
  }

  reply = ask(farm::DevsRequest(form.key));
  if (farm::IsFailureReply(reply)) return EndWith(s, reply);
  if (std::optional<farm::DeviceRedirection> devices = farm::ParseDevsReply(reply)) {
    s->redirect_drives = devices->drives;
    s->redirect_printers = devices->printers;
    s->redirect_ports = devices->ports;
  }

  reply = ask(farm::Best4Request(form.key, env.account.user, env.account.domain));
  // The no-server answer is tested before the general failure test, so it gets its own warning and
  // closes the connecting window instead of leaving an error.
  if (reply == farm::kNoServer) {
    if (env.warning_dialog) env.warning_dialog(kNoServerForApplicationMessage);
    if (env.close_connecting_window) env.close_connecting_window();
    s->end_launch = true;
    return LaunchResult::kEnd;
  }
  if (farm::IsFailureReply(reply)) return EndWith(s, reply);
  std::optional<farm::BestServerReply> best = farm::ParseBest4Reply(reply);
  std::optional<LaunchServer> best_server = best ? ParseLaunchServer(best->server) : std::nullopt;
  if (!best_server) return EndWith(s, std::string(kErrSendCmd));
  TakeServer(*best_server, true, s);
  s->program_line = best->program_line;
  s->working_directory = best->working_directory;
  // The reply may name any host; only a server of the list is the farm's.
  s->farm_server = InServerList(env, s->server_name);

  *window = WindowForMode(farm::ParseWindow4Reply(ask(farm::Window4Request(form.key))));
  return std::nullopt;
}

void TakeDirectForm(const LaunchEnvironment& env, const DirectForm& form, LaunchSettings* s) {
  TakeServer(form.server, false, s);
  s->program_line = form.program_line;
  s->working_directory = form.working_directory;
  // Once the hidden credentials are read, the launch file is deleted.
  if (!form.hidden_user.empty()) {
    ReadHiddenCredentials(form.hidden_user, form.hidden_password, env.hidden_mask, s);
    DeleteLaunchFile(env);
  }
  // Membership is tested on the final server name; it decides later whether the farm's password
  // and device redirection go there.
  s->farm_server = InServerList(env, s->server_name);
}

}  // namespace

WindowBounds FixedWindowSize(farm::WindowMode mode) {
  struct Size {
    farm::WindowMode mode;
    int width, height;
  };
  static constexpr Size kSizes[] = {
      {farm::WindowMode::k640x480, 640, 480},
      {farm::WindowMode::k800x600, 800, 600},
      {farm::WindowMode::k1024x768, 1024, 768},
      {farm::WindowMode::k1280x1024, 1280, 1024},
  };
  for (const Size& s : kSizes) {
    if (s.mode == mode) return {0, 0, s.width, s.height};
  }
  // An unknown mode gets the first size, 640x480.
  return {0, 0, kSizes[0].width, kSizes[0].height};
}

WindowBounds DesktopBounds(const std::vector<WindowBounds>& monitors) {
  if (monitors.empty()) return {};
  int left = monitors[0].left, top = monitors[0].top;
  int right = left + monitors[0].width, bottom = top + monitors[0].height;
  // The union of all monitors: 1920x1080 at (0, 0) and 1280x1024 at (1920, 0) give {0, 0, 3200,
  // 1080}.
  for (const WindowBounds& m : monitors) {
    left = std::min(left, m.left);
    top = std::min(top, m.top);
    right = std::max(right, m.left + m.width);
    bottom = std::max(bottom, m.top + m.height);
  }
  return {left, top, right - left, bottom - top};
}

uint8_t ReadHiddenLineMask(platform::Registry& registry) {
  using platform::Hive;
  std::optional<uint32_t> value = platform::ReadRegDword(
      registry, Hive::kLocalMachine, platform::kClientKey, kHiddenLineMaskValue);
  // The mask may be stored as a DWORD or as decimal text; an unreadable value, or one above 0xFF,
  // falls back to kDefaultHiddenLineMask.
  if (!value) {
    std::optional<std::string> text = platform::ReadRegString(
        registry, Hive::kLocalMachine, platform::kClientKey, kHiddenLineMaskValue);
    if (std::optional<int> n = text ? Decimal(*text) : std::nullopt)
      value = static_cast<uint32_t>(*n);
  }
  return value && *value <= 0xFF ? static_cast<uint8_t>(*value) : kDefaultHiddenLineMask;
}

SeamlessLimits ReadSeamlessLimits(platform::Registry& registry) {
  auto read = [&](std::string_view name, int fallback) {
    std::optional<uint32_t> value =
        platform::ReadRegDword(registry, platform::Hive::kLocalMachine, platform::kClientKey, name);
    if (!value) {
      std::optional<std::string> text = platform::ReadRegString(
          registry, platform::Hive::kLocalMachine, platform::kClientKey, name);
      if (std::optional<int> n = text ? Decimal(*text) : std::nullopt)
        value = static_cast<uint32_t>(*n);
    }
    // Each limit is read like the mask but must lie in 1..65535; otherwise that side alone takes
    // the default from SeamlessLimits.
    return value && *value >= 1 && *value <= 65535 ? static_cast<int>(*value) : fallback;
  };
  SeamlessLimits defaults;
  return {read(kSeamlessMaxWidthValue, defaults.width),
          read(kSeamlessMaxHeightValue, defaults.height)};
}

std::string BigScreenNotice(const SeamlessLimits& limits) {
  return "Your desktop size is greater than " + std::to_string(limits.width) + "x" +
         std::to_string(limits.height) + ".  Therefore, seamless mode will be disabled";
}

std::string SingleMonitorNotice(const SeamlessLimits& limits) {
  return "Your desktop size is greater than " + std::to_string(limits.width) + "x" +
         std::to_string(limits.height) +
         " because you have multiple monitors.  Therefore, we will restrict seamless mode to "
         "monitor 0";
}

ServerText SplitServerText(std::string_view text) {
  ServerText out;
  out.host = std::string(text);
  // Examples: "ts1" keeps the whole text as the host, "ts1:" gives host ts1 with empty_port, and
  // "ts1:3390" gives host ts1 and port 3390.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return out;
  std::string_view after = text.substr(colon + 1);
  if (after.empty()) {
    out.host = std::string(text.substr(0, colon));
    out.empty_port = true;
    return out;
  }
  std::optional<std::string> port = PortText(after);
  if (!port) {
    // A number that is no port is damage; other text belongs to the host ("ssl:ts1").
    std::string_view digits = after.substr(after[0] == '-' || after[0] == '+' ? 1 : 0);
    out.bad_port = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c));
    });
    return out;
  }
  out.host = std::string(text.substr(0, colon));
  out.port = *port;
  return out;
}

std::string DecodeHiddenText(std::string_view hex, uint8_t mask) {
  std::string out = HexBytes(hex);
  // Each byte from the hex text is XORed with the mask, so the same mask both hides and reveals a
  // value.
  for (char& c : out) c = static_cast<char>(static_cast<uint8_t>(c) ^ mask);
  return out;
}

void ReadHiddenCredentials(std::string_view user_line, std::string_view password_line, uint8_t mask,
                           LaunchSettings* settings) {
  // Earlier launch credentials are cleared first, so nothing from a previous read survives.
  settings->launch_user.clear();
  settings->launch_domain.clear();
  settings->launch_password.clear();
  std::string account = DecodeHiddenText(user_line, mask);
  // Text before the first backslash becomes the user and the rest the domain; text without a
  // backslash is all domain, with an empty user, so ChooseCredentials will not use it.
  size_t slash = account.find('\\');
  if (slash == std::string::npos) {
    settings->launch_domain = account;
  } else {
    settings->launch_user = account.substr(0, slash);
    settings->launch_domain = account.substr(slash + 1);
  }
  settings->launch_password = DecodeHiddenText(password_line, mask);
}

std::string FindReachableServer(const LaunchEnvironment& env, const std::string& server) {
  auto answers = [&](const std::string& name) {
    std::string reply =
        env.farm_command(name, farm::WorkstationLine(farm::GetFileRequest(kServerListFile)));
    return !reply.empty() && !farm::IsFailureReply(reply);
  };
  // A host that only the file names is not asked: its answers would choose the relay and the
  // server that gets the farm's password.
  if (InServerList(env, server) && answers(server)) return server;
  for (const std::string& candidate : env.server_list) {
    if (!candidate.empty() && answers(candidate)) return candidate;
  }
  return std::string(kNoAvailableServers);
}

std::string TranslatePendingError(const std::string& pending) {
  static const std::map<std::string, std::string> kMessages = {
      {std::string(kErrConnecting), "Could not connect to remote host"},
      {std::string(kErrInvalidSharedKey), "The VPN shared key is not valid"},
      {std::string(kErrSendCmd), "Error communicating with Load Balancer"},
      {std::string(kErrCreatingSocket), "Error opening TCP/IP socket"},
      {std::string(kErrOpeningWinsock), "Failed to open Winsock"},
      {std::string(kErrCert),
       "The VPN server certificate name differs from the server you connected to!"},
  };
  auto it = kMessages.find(pending);
  // Unknown codes, farm replies passed through EndWith among them, are returned unchanged.
  return it != kMessages.end() ? it->second : pending;
}

LaunchWindow WindowForMode(farm::WindowMode mode) {
  if (mode == farm::WindowMode::kSeamless) return {true, {}};
  return {false, FixedWindowSize(mode)};
}

DesktopFit FitToDesktop(const LaunchWindow& asked, const WindowBounds& desktop,
                        const WindowBounds& monitor0, const SeamlessLimits& limits) {
  DesktopFit fit;
  fit.window = asked;
  // When the whole desktop exceeds the limits, monitor 0 decides. If it exceeds them too, the
  // window becomes fixed, capped by both monitor 0 and the limits, with the big-screen notice.
  // Otherwise seamless stays, and monitor 0's size is recorded for the single-monitor notice.
  if (asked.seamless && limits.Exceeded(desktop)) {
    if (limits.Exceeded(monitor0)) {
      fit.window = {
          false,
          {0, 0, std::min(monitor0.width, limits.width), std::min(monitor0.height, limits.height)}};
      fit.notice = kBigScreenQuestion;
    } else {
      fit.single_monitor_width = monitor0.width;
      fit.single_monitor_height = monitor0.height;
      fit.notice = kSingleMonitorQuestion;
    }
  }
  // A seamless window covers the desktop less kTaskbarStrip at the bottom; a fixed one keeps its
  // own bounds.
  fit.bounds = fit.window.seamless ? WindowBounds{desktop.left, desktop.top, desktop.width,
                                                  desktop.height - kTaskbarStrip}
                                   : fit.window.fixed;
  return fit;
}

std::optional<LaunchServer> ParseLaunchServer(std::string_view text) {
  LaunchServer server;
  // The "SSL:" prefix is case-sensitive and recognised only at the very start.
  if (text.starts_with("SSL:")) {
    server.tls = true;
    text.remove_prefix(4);
  }
  server.text = SplitServerText(text);
  // Only a numeric port out of range fails; text after a colon that is not a number stays part of
  // the host.
  if (server.text.bad_port) return std::nullopt;
  return server;
}

LaunchFile ParseLaunchFile(std::string_view text) {
  LaunchFile file;
  std::optional<std::vector<std::string>> split =
      text.size() > kMaxLaunchFileBytes ? std::nullopt : SplitLines(text);
  if (!split) {
    file.damaged = true;
    return file;
  }
  std::vector<std::string>& lines = *split;
  auto first = lines.begin();
  // Only the first line may be a relay line, and its prefix is matched without regard to case.
  if (first != lines.end() && StartsWithNoCase(*first, "*RELAY=")) {
    const std::string target = first->substr(7);
    RelayLine relay;
    const size_t colon = target.find(':');
    // A relay without a colon keeps an empty address; an empty port after the colon stays empty,
    // while a bad port damages the file.
    if (colon != std::string::npos) {
      relay.address = target.substr(0, colon);
      const std::string port = target.substr(colon + 1);
      if (!port.empty()) {
        std::optional<std::string> checked = PortText(port);
        if (!checked) {
          file.damaged = true;
          return file;
        }
        relay.port = *checked;
      }
    }
    file.relay = relay;
    ++first;
  }
  // Flag lines are the star lines after the relay line. They stop at the first empty or non-star
  // line or at the best-server marker, and unknown flags are skipped.
  for (; first != lines.end() && !first->empty() && (*first)[0] == '*' && *first != kGetBest;
       ++first) {
    const std::string flag = Upper(*first);
    if (flag == "*DELETEME") file.flags.delete_me = true;
    if (flag == "*DRIVES") file.flags.drives = true;
    if (flag == "*PRINTERS") file.flags.printers = true;
    if (flag == "*PORTS") file.flags.ports = true;
  }
  // Dropping the consumed lines makes the form's numbering start at its own first line.
  lines.erase(lines.begin(), first);
  file.form = ParseForm(lines);
  return file;
}

std::optional<LaunchFile> ReadLaunchFile(const std::filesystem::path& file) {
  // Only a regular file: a FIFO or a device would hold the read, a folder has nothing to read.
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  // One byte beyond the limit is read, so an oversized file is marked damaged by ParseLaunchFile
  // rather than silently cut.
  std::string text(kMaxLaunchFileBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error stops reading, and the bytes read so far are parsed.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(got);
  return ParseLaunchFile(text);
}

LaunchResult LoadLaunchFile(const LaunchEnvironment& env, LaunchSettings* s) {
  // The client's own relay is set first and, when both address and port are given, turns TLS on; a
  // relay line in the file later replaces the address and port.
  s->relay_address = env.client_relay_address;
  s->relay_port = env.client_relay_port;
  if (!s->relay_address.empty() && !s->relay_port.empty()) s->use_tls = true;
  const std::function<void()> set_relay = [&] {
    if (env.set_relay) env.set_relay(s->relay_address, s->relay_port);
  };
  set_relay();

  std::optional<LaunchFile> file = ReadLaunchFile(env.launch_file);
  // An unreadable file ends the launch without any pending error.
  if (!file) return LaunchResult::kEnd;
  // Once a file is read, the global registry settings are ignored, even when the file turns out
  // damaged.
  s->ignore_global_registry = true;
  if (file->damaged) return Malformed(s);
  if (file->relay) {
    s->relay_address = file->relay->address;
    s->relay_port = file->relay->port;
    set_relay();
  }
  // Flags only switch redirections on; they never turn off what is already set.
  if (file->flags.delete_me) DeleteLaunchFile(env);
  if (file->flags.drives) s->redirect_drives = true;
  if (file->flags.printers) s->redirect_printers = true;
  if (file->flags.ports) s->redirect_ports = true;

  LaunchWindow window;
  if (const auto* best = std::get_if<BestServerForm>(&file->form)) {
    if (std::optional<LaunchResult> end = NegotiateBestServer(env, *best, set_relay, s, &window))
      return *end;
  } else if (const auto* direct = std::get_if<DirectForm>(&file->form)) {
    TakeDirectForm(env, *direct, s);
    window = direct->window;
  } else {
    return Malformed(s);
  }
  s->seamless = window.seamless;

  if (!env.document.empty()) {
    if (HasControlOrQuote(env.document)) return EndWith(s, std::string(kRefusedDocumentMessage));
    size_t at = s->program_line.find("%1");
    if (at != std::string::npos) {
      s->program_line.replace(at, 2, ClientDrivePath(env.document));
    }
  }
  // A quoted "%1" left over, as when no document was given, cuts the program line just before its
  // opening quote.
  size_t quoted = s->program_line.find("\"%1\"");
  if (quoted != std::string::npos) s->program_line.resize(quoted);

  // Devices of this workstation go to a server outside the farm only when the user agrees.
  const bool redirects = s->redirect_drives || s->redirect_printers || s->redirect_ports;
  // Without an ask_yes_no callback, redirection to a server outside the farm is refused.
  if (redirects && !s->farm_server && !(env.ask_yes_no && env.ask_yes_no(kRedirectionQuestion)))
    s->redirect_drives = s->redirect_printers = s->redirect_ports = false;

  // When a session to the same server already exists, the program is queued there instead of
  // opening a new connection.
  if (env.session_exists && env.session_exists(s->server_name)) {
    if (env.queue_start) env.queue_start(s->program_line, s->working_directory);
    s->end_launch = true;
    return LaunchResult::kEnd;
  }

  const WindowBounds desktop = DesktopBounds(env.monitors);
  const DesktopFit fit = FitToDesktop(
      window, desktop, env.monitors.empty() ? desktop : env.monitors[0], env.seamless_limits);
  s->seamless = fit.window.seamless;
  if (!fit.window.seamless) s->fixed = fit.window.fixed;
  s->window = fit.bounds;
  if (fit.notice == kSingleMonitorQuestion) {
    s->single_monitor_width = fit.single_monitor_width;
    s->single_monitor_height = fit.single_monitor_height;
  }
  // The notice is shown unless should_ask declines it; when notice returns true, suppress is
  // called with the notice key.
  if (!fit.notice.empty() && !(env.should_ask && !env.should_ask(std::string(fit.notice)))) {
    const std::string text = fit.notice == kBigScreenQuestion
                                 ? BigScreenNotice(env.seamless_limits)
                                 : SingleMonitorNotice(env.seamless_limits);
    if (env.notice && env.notice(text) && env.suppress) env.suppress(std::string(fit.notice));
  }
  return LaunchResult::kConnect;
}

}  // namespace kavu::client

namespace kavu::client {

SessionCredentials ChooseCredentials(const LaunchSettings& settings, const Account& account,
                                     const std::function<std::string()>& read_cached_password) {
  // The file's hidden credentials win only when user, domain and password are all non-empty.
  if (!settings.launch_user.empty() && !settings.launch_domain.empty() &&
      !settings.launch_password.empty())
    return {settings.launch_user, settings.launch_domain, settings.launch_password};
  SessionCredentials out{account.user, account.domain, ""};
  // The farm's password goes to the farm's servers only; any other host asks for a logon.
  if (settings.farm_server && read_cached_password) out.password = read_cached_password();
  return out;
}

}  // namespace kavu::client
