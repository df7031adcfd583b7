/*
 * Reads and writes the client's HKLM configuration values, and decides the relay check box's state
 * and the Connect checks from plain inputs. ReadClientSettings reads each plain value through
 * ReadClientParam and the two secrets through ReadSecret, which logs a failed protected read
 * instead of reporting it. SaveClientSettings tries every value in turn, never stopping at a
 * failure, and collects the names that failed into one message. UpdateRelayOption and CheckConnect
 * touch no widget, so the window only applies what they return.
 */
#include "client/client_settings.h"

#include "client/application_folder.h"
#include "platform/protect/data_protection.h"
#include "platform/protect/protected_value.h"

namespace kavu::client {

using platform::Hive;

namespace {

constexpr std::string_view kHttpProxy = "HTTPproxy";
constexpr std::string_view kHttpProxyPort = "HTTPproxyPort";
// The spellings the window writes; names compare without case.
constexpr std::string_view kHttpUsername = "HTTPUsername";
constexpr std::string_view kSslPort = "SSLport";
constexpr std::string_view kSslRelayAddress = "SSLRelayAddress";
constexpr std::string_view kRedirDrives = "RedirDrives";
constexpr std::string_view kRedirPrinters = "RedirPrinters";
constexpr std::string_view kRedirPorts = "RedirPorts";

// The log is the only trace of a failed read: the caller gets value as the protected reader left
// it and cannot tell a failure from a stored empty secret.
std::string ReadSecret(platform::Registry& registry, const platform::Machine& machine,
                       std::string_view name, const ClientLog& log) {
  std::string value;
  platform::ProtectResult r = platform::ReadProtectedClientValue(registry, machine, name, &value);
  if (r != platform::ProtectResult::kOk) {
    log.AddToLog("Cannot read " + std::string(name) + ": " + platform::DataProtection::Describe(r));
  }
  return value;
}

}  // namespace

// A missing key and a missing value both read as "", the same as a stored empty string.
std::string ReadClientParam(platform::Registry& registry, std::string_view name) {
  return platform::ReadRegString(registry, Hive::kLocalMachine, platform::kClientKey, name)
      .value_or("");
}

ClientSettings ReadClientSettings(platform::Registry& registry, const platform::Machine& machine,
                                  const ClientLog& log) {
  ClientSettings s;
  s.http_proxy = ReadClientParam(registry, kHttpProxy);
  s.http_proxy_port = ReadClientParam(registry, kHttpProxyPort);
  s.http_username = ReadClientParam(registry, kHttpUsername);
  s.http_password = ReadSecret(registry, machine, platform::kHttpPasswordValue, log);
  s.ssl_port = ReadClientParam(registry, kSslPort);
  s.ssl_relay_address = ReadClientParam(registry, kSslRelayAddress);
  s.shared = ReadSecret(registry, machine, platform::kSharedValue, log);
  // Only the exact text "1" turns a redirection on; "0", "", "true" or a missing value all read as
  // false.
  s.redir_drives = ReadClientParam(registry, kRedirDrives) == "1";
  s.redir_printers = ReadClientParam(registry, kRedirPrinters) == "1";
  s.redir_ports = ReadClientParam(registry, kRedirPorts) == "1";
  s.folder_location = GetFolderLocation(registry);
  s.folder_name = GetFolderName(registry);
  return s;
}

SaveOutcome SaveClientSettings(platform::Registry& registry, const platform::Machine& machine,
                               const ClientSettings& s, const ClientLog& log) {
  SaveOutcome out;
  // A failed write is logged with its numeric registry code and its name is added to out.failed,
  // then the save goes on, so every later value is still attempted.
  auto write = [&](std::string_view name, std::string_view value) {
    platform::RegResult r =
        platform::WriteRegString(registry, Hive::kLocalMachine, platform::kClientKey, name, value);
    if (r != platform::kErrorSuccess) {
      log.AddToLog("Cannot write " + std::string(name) + " (registry error " + std::to_string(r) +
                   ")");
      out.failed.emplace_back(name);
    }
  };
  auto write_secret = [&](std::string_view name, std::string_view value) {
    platform::ProtectResult r = platform::WriteProtectedClientValue(registry, machine, name, value);
    if (r != platform::ProtectResult::kOk) {
      log.AddToLog("Cannot write " + std::string(name) + ": " +
                   platform::DataProtection::Describe(r));
      out.failed.emplace_back(name);
    }
  };
  // Booleans are stored as "1" or "0", the form ReadClientSettings tests with == "1".
  write(kRedirDrives, s.redir_drives ? "1" : "0");
  write(kRedirPrinters, s.redir_printers ? "1" : "0");
  write(kRedirPorts, s.redir_ports ? "1" : "0");
  write(kHttpProxy, s.http_proxy);
  write(kHttpProxyPort, s.http_proxy_port);
  write(kHttpUsername, s.http_username);
  write_secret(platform::kHttpPasswordValue, s.http_password);
  write(kSslPort, s.ssl_port);
  write(kSslRelayAddress, s.ssl_relay_address);
  // The explicit length 2 puts both '\n' and '\0' in the search set; without it the literal would
  // end at the NUL and only '\n' would be looked for. A refused Shared is listed as failed
  // although nothing was written, so whatever was stored before stays.
  if (s.shared.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
    log.AddToLog("Shared refused: it holds a line end or NUL");
    out.failed.emplace_back(platform::kSharedValue);
  } else {
    write_secret(platform::kSharedValue, s.shared);
  }
  write(kFolderLocationValue, s.folder_location);
  write(kFolderNameValue, s.folder_name);
  // Example: if HTTPproxy and SSLport fail, the message is "These settings were not
  // saved:\r\nHTTPproxy\r\nSSLport", one name per line.
  if (out.failed.empty()) {
    out.message = "Settings Saved";
  } else {
    out.message = "These settings were not saved:";
    for (const std::string& name : out.failed) out.message += "\r\n" + name;
  }
  return out;
}

// Both boxes empty disables and unchecks the option but leaves its caption. A port alone picks the
// direct caption, and a port with an address picks the relay caption. An address without a port
// enables the option but keeps the previous caption, because neither caption test matches. While
// enabled, checked is passed through unchanged.
RelayOption UpdateRelayOption(RelayOption current, std::string_view port,
                              std::string_view address) {
  if (port.empty() && address.empty()) {
    current.enabled = false;
    current.checked = false;
    return current;
  }
  current.enabled = true;
  if (!port.empty() && address.empty()) current.caption = RelayOption::kDirectCaption;
  if (!port.empty() && !address.empty()) current.caption = RelayOption::kRelayCaption;
  return current;
}

// The relay test comes first, so with both faults only the relay warning is shown. It asks the
// caller to uncheck the relay. An empty computer gives an error, since warning is false. A default
// result with an empty message means Connect may go ahead.
ConnectCheck CheckConnect(const RelayOption& relay, std::string_view computer) {
  if (relay.checked && !relay.enabled) {
    return {std::string(kRelaySetupMessage), true, true};
  }
  if (computer.empty()) return {std::string(kNoComputerMessage), false, false};
  return {};
}

}  // namespace kavu::client
