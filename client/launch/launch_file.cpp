#include "client/launch/launch_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>

#include "platform/base/number.h"
#include "shared/farm_files.h"
#include "shared/farm_protocol.h"
#include "shared/mycrypt.h"

namespace kavu::client {

namespace {

constexpr std::string_view kGetBest = "*GETBEST*";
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
  if (text.size() > 9) return std::nullopt;
  std::optional<uint32_t> value = platform::ParseNumber<uint32_t>(text);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

// A port: a decimal number from 1 to 65535, in its plain form.
std::optional<std::string> PortText(std::string_view text) {
  std::optional<int> port = Decimal(text);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return std::to_string(*port);
}

struct FileLines {
  bool opened = false;
  bool bounded = true;  // within kMaxLaunchFileBytes and kMaxLaunchFileLines
  std::vector<std::string> lines;
};

// Reads one byte past the bound, so that a larger (or unending) file shows as such.
FileLines ReadLines(const std::filesystem::path& file) {
  FileLines out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  out.opened = true;
  std::string text(kMaxLaunchFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxLaunchFileBytes) {
    out.bounded = false;
    return out;
  }
  size_t start = 0;
  while (start < text.size()) {
    if (out.lines.size() == kMaxLaunchFileLines) {
      out.bounded = false;
      out.lines.clear();
      return out;
    }
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.lines.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

void DeleteLaunchFile(const LaunchEnvironment& env) {
  std::error_code ec;
  std::filesystem::remove(env.launch_file, ec);  // a failure to delete is ignored
}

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

void EnsureLines(std::vector<std::string>* lines, size_t count) {
  if (lines->size() < count) lines->resize(count);
}

// The server text of line 0 or of a BEST4 reply into the settings. Line 0's port serves both
// roads; the reply's is the relay service's when TLS is on and the RDP port otherwise. False
// when something other than a port follows the host's colon.
bool TakeServer(std::string text, bool from_reply, LaunchSettings* settings) {
  if (text.rfind("SSL:", 0) == 0) {
    settings->use_tls = true;
    text.erase(0, 4);
  }
  ServerText server = SplitServerText(text);
  if (server.bad_port) return false;
  settings->server_name = server.host;
  if (server.port.empty()) return true;
  int port = *Decimal(server.port);
  if (!from_reply) {
    settings->rdp_port = server.port;
    settings->tls_port = port;
  } else if (settings->use_tls) {
    settings->tls_port = port;
  } else {
    settings->rdp_port = server.port;
  }
  return true;
}

// A document of this workstation as the session sees the client's drives: the drive X of
// X:\dir\file becomes \\tsclient\X\dir\file; a path below the root "/" is taken the same way
// with "/" as its drive, so that /dir/file becomes \\tsclient\dir\file.
std::string ClientDrivePath(const std::string& document) {
  if (!document.starts_with('/'))
    return "\\\\tsclient\\" + document.substr(0, 1) +
           (document.size() > 2 ? document.substr(2) : "");
  const size_t from = document.find_first_not_of('/');
  std::string rest = from == std::string::npos ? std::string() : document.substr(from);
  std::replace(rest.begin(), rest.end(), '/', '\\');
  return "\\\\tsclient\\" + rest;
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
  return {0, 0, kSizes[0].width, kSizes[0].height};
}

WindowBounds DesktopBounds(const std::vector<WindowBounds>& monitors) {
  if (monitors.empty()) return {};
  int left = monitors[0].left, top = monitors[0].top;
  int right = left + monitors[0].width, bottom = top + monitors[0].height;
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
  for (char& c : out) c = static_cast<char>(static_cast<uint8_t>(c) ^ mask);
  return out;
}

void ReadHiddenCredentials(std::string_view user_line, std::string_view password_line, uint8_t mask,
                           LaunchSettings* settings) {
  settings->launch_user.clear();
  settings->launch_domain.clear();
  settings->launch_password.clear();
  std::string account = DecodeHiddenText(user_line, mask);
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
  return it != kMessages.end() ? it->second : pending;
}

LaunchResult LoadLaunchFile(const LaunchEnvironment& env, LaunchSettings* s) {
  s->relay_address = env.client_relay_address;
  s->relay_port = env.client_relay_port;
  if (!s->relay_address.empty() && !s->relay_port.empty()) s->use_tls = true;
  auto set_relay = [&] {
    if (env.set_relay) env.set_relay(s->relay_address, s->relay_port);
  };
  set_relay();

  FileLines read = ReadLines(env.launch_file);
  if (!read.opened) return LaunchResult::kEnd;
  s->ignore_global_registry = true;
  if (!read.bounded) return Malformed(s);
  std::vector<std::string> lines = std::move(read.lines);

  if (!lines.empty() && StartsWithNoCase(lines[0], "*RELAY=")) {
    std::string target = lines[0].substr(7);
    s->relay_address.clear();
    s->relay_port.clear();
    size_t colon = target.find(':');
    if (colon != std::string::npos) {
      s->relay_address = target.substr(0, colon);
      const std::string port = target.substr(colon + 1);
      if (!port.empty()) {
        std::optional<std::string> checked = PortText(port);
        if (!checked) return Malformed(s);
        s->relay_port = *checked;
      }
    }
    lines.erase(lines.begin());
    set_relay();
  }
  while (!lines.empty() && !lines[0].empty() && lines[0][0] == '*' && lines[0] != kGetBest) {
    const std::string flag = Upper(lines[0]);
    if (flag == "*DELETEME") DeleteLaunchFile(env);
    if (flag == "*DRIVES") s->redirect_drives = true;
    if (flag == "*PRINTERS") s->redirect_printers = true;
    if (flag == "*PORTS") s->redirect_ports = true;
    lines.erase(lines.begin());
  }
  if (lines.empty() || lines[0].empty()) return Malformed(s);

  if (!TakeServer(lines[0], false, s)) return Malformed(s);

  if (lines[0] == kGetBest) {
    if (lines.size() < 3 || lines[1].empty() || lines[2].empty()) return Malformed(s);
    lines.resize(3);  // further lines are not read
    if (!env.server_list.empty()) lines[1] = FindReachableServer(env, lines[1]);
    if (lines[1] == kNoAvailableServers) {
      if (env.error_dialog) env.error_dialog(kNoServersMessage);
      return LaunchResult::kExitNow;
    }
    // Copies: the lines grow below.
    const std::string key = lines[2];
    const std::string server = lines[1];

    auto ask = [&](const std::string& request) {
      return env.farm_command(server, farm::WorkstationLine(request));
    };

    std::string reply = ask(farm::RelayRequest(key));
    if (farm::IsFailureReply(reply)) return EndWith(s, reply);
    if (std::optional<farm::RelayReply> relay = farm::ParseRelayReply(reply)) {
      std::optional<std::string> port = PortText(relay->port);
      if (!port) return EndWith(s, std::string(kErrSendCmd));
      s->relay_address = relay->address;
      s->relay_port = *port;
      set_relay();
    }

    reply = ask(farm::DevsRequest(key));
    if (farm::IsFailureReply(reply)) return EndWith(s, reply);
    if (std::optional<farm::DeviceRedirection> devices = farm::ParseDevsReply(reply)) {
      s->redirect_drives = devices->drives;
      s->redirect_printers = devices->printers;
      s->redirect_ports = devices->ports;
    }

    lines.resize(5);
    lines[3] = "1";
    s->seamless = true;

    reply = ask(farm::Best4Request(key, env.account.user, env.account.domain));
    if (reply == farm::kNoServer) {
      if (env.warning_dialog) env.warning_dialog(kNoServerForApplicationMessage);
      if (env.close_connecting_window) env.close_connecting_window();
      s->end_launch = true;
      return LaunchResult::kEnd;
    }
    if (farm::IsFailureReply(reply)) return EndWith(s, reply);
    std::optional<farm::BestServerReply> best = farm::ParseBest4Reply(reply);
    if (!best || !TakeServer(best->server, true, s)) return EndWith(s, std::string(kErrSendCmd));
    s->program_line = best->program_line;
    s->working_directory = best->working_directory;
    // The reply may name any host; only a server of the list is the farm's.
    s->farm_server = InServerList(env, s->server_name);

    const farm::WindowMode mode = farm::ParseWindow4Reply(ask(farm::Window4Request(key)));
    if (mode == farm::WindowMode::kSeamless) {
      lines[3] = "1";
    } else {
      const WindowBounds size = FixedWindowSize(mode);
      lines[3] = "0";
      EnsureLines(&lines, 8);
      lines[4] = lines[5] = "0";
      lines[6] = std::to_string(size.width);
      lines[7] = std::to_string(size.height);
    }
    s->seamless = lines[3] == "1";
  } else {
    if (lines.size() < 4) return Malformed(s);
    s->program_line = lines[1];
    s->working_directory = lines[2];
    s->seamless = lines[3] == "1";
    if (s->seamless) {
      if (lines.size() >= 6 && !lines[4].empty() && !lines[5].empty()) {
        ReadHiddenCredentials(lines[4], lines[5], env.hidden_mask, s);
        DeleteLaunchFile(env);
      }
    } else {
      if (lines.size() < 8) return Malformed(s);
      for (size_t i = 4; i < 8; ++i) {
        if (!Decimal(lines[i])) return Malformed(s);
      }
      for (size_t i = 6; i < 8; ++i) {
        if (*Decimal(lines[i]) < 1 || *Decimal(lines[i]) > kMaxWindowSide) return Malformed(s);
      }
      if (lines.size() >= 10 && !lines[8].empty() && !lines[9].empty()) {
        ReadHiddenCredentials(lines[8], lines[9], env.hidden_mask, s);
        DeleteLaunchFile(env);
      }
    }
    s->farm_server = InServerList(env, s->server_name);
  }

  if (!env.document.empty()) {
    if (HasControlOrQuote(env.document)) return EndWith(s, std::string(kRefusedDocumentMessage));
    size_t at = s->program_line.find("%1");
    if (at != std::string::npos) {
      s->program_line.replace(at, 2, ClientDrivePath(env.document));
    }
  }
  size_t quoted = s->program_line.find("\"%1\"");
  if (quoted != std::string::npos) s->program_line.resize(quoted);

  // Devices of this workstation go to a server outside the farm only when the user agrees.
  const bool redirects = s->redirect_drives || s->redirect_printers || s->redirect_ports;
  if (redirects && !s->farm_server && !(env.ask_yes_no && env.ask_yes_no(kRedirectionQuestion)))
    s->redirect_drives = s->redirect_printers = s->redirect_ports = false;

  if (env.session_exists && env.session_exists(s->server_name)) {
    if (env.queue_start) env.queue_start(s->program_line, s->working_directory);
    s->end_launch = true;
    return LaunchResult::kEnd;
  }

  const WindowBounds desktop = DesktopBounds(env.monitors);
  auto ask = [&](const char* name, std::string_view text) {
    if (env.should_ask && !env.should_ask(name)) return;
    if (env.notice && env.notice(text) && env.suppress) env.suppress(name);
  };
  const SeamlessLimits& limits = env.seamless_limits;
  if (lines[3] == "1" && limits.Exceeded(desktop)) {
    const WindowBounds& m0 = env.monitors[0];
    if (limits.Exceeded(m0)) {
      s->seamless = false;
      lines[3] = "0";
      EnsureLines(&lines, 8);
      lines[4] = lines[5] = "0";
      lines[6] = std::to_string(std::min(m0.width, limits.width));
      lines[7] = std::to_string(std::min(m0.height, limits.height));
      ask("bigscreen", BigScreenNotice(limits));
    } else {
      s->single_monitor_width = m0.width;
      s->single_monitor_height = m0.height;
      ask("singlemonitor", SingleMonitorNotice(limits));
    }
  }
  if (lines[3] != "1") {
    s->fixed = {*Decimal(lines[4]), *Decimal(lines[5]), *Decimal(lines[6]), *Decimal(lines[7])};
    s->window = s->fixed;
  } else {
    s->window = {desktop.left, desktop.top, desktop.width, desktop.height - kTaskbarStrip};
  }
  return LaunchResult::kConnect;
}

}  // namespace kavu::client

namespace kavu::client {

SessionCredentials ChooseCredentials(const LaunchSettings& settings, const Account& account,
                                     const std::function<std::string()>& read_cached_password) {
  if (!settings.launch_user.empty() && !settings.launch_domain.empty() &&
      !settings.launch_password.empty())
    return {settings.launch_user, settings.launch_domain, settings.launch_password};
  SessionCredentials out{account.user, account.domain, ""};
  // The farm's password goes to the farm's servers only; any other host asks for a logon.
  if (settings.farm_server && read_cached_password) out.password = read_cached_password();
  return out;
}

}  // namespace kavu::client
