#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/client_log.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kavu::client {

inline constexpr std::string_view kClientVersion = "1.2";
inline constexpr std::string_view kConfigurationTitle = "Kavu Seamless RDP Client";

// The HKLM client value `name`, the key only read; empty when the key or value is missing.
std::string ReadClientParam(platform::Registry& registry, std::string_view name);

// What the configuration window shows and saves: the HKLM client values of its pages.
struct ClientSettings {
  std::string http_proxy, http_proxy_port, http_username, http_password;
  std::string ssl_port, ssl_relay_address, shared;
  bool redir_drives = false, redir_printers = false, redir_ports = false;
  std::string folder_location = "0";  // "0", "1" or "2"
  std::string folder_name;            // as stored; empty means the default
};

// The stored values; the two secrets through the protected reader (a failure is logged and
// reads as empty). The folder name is GetFolderName's.
ClientSettings ReadClientSettings(platform::Registry& registry, const platform::Machine& machine,
                                  const ClientLog& log);

struct SaveOutcome {
  std::vector<std::string> failed;  // the value names not written
  std::string message;              // "Settings Saved", else which values failed
  bool ok() const { return failed.empty(); }
};

// Writes every value of the pages (the secrets sealed). A `Shared` holding LF or NUL is not
// written: the relay's command line could not carry it.
SaveOutcome SaveClientSettings(platform::Registry& registry, const platform::Machine& machine,
                               const ClientSettings& settings, const ClientLog& log);

// The relay check box as the port and relay address boxes make it.
struct RelayOption {
  static constexpr std::string_view kDefaultCaption = "Connect via a Kavu SSL/TLS RDP &Relay";
  static constexpr std::string_view kDirectCaption = "Connect directly to a Kavu server via SSL";
  static constexpr std::string_view kRelayCaption =
      "Connect to a Terminal Server via a Kavu RDP VPN relay";
  bool enabled = false;
  bool checked = false;
  std::string caption = std::string(kDefaultCaption);
};
RelayOption UpdateRelayOption(RelayOption current, std::string_view port, std::string_view address);

// "&Connect"'s checks before the session starts: empty when it may go ahead.
struct ConnectCheck {
  std::string message;  // the warning or error shown
  bool uncheck_relay = false;
  bool warning = false;  // false: an error box
};
inline constexpr std::string_view kRelaySetupMessage =
    "You must setup your Kavu RDP relay parameters\r\nin order to use the SSL relay option";
inline constexpr std::string_view kNoComputerMessage =
    "Your must specify at least the name or\r\nTCP/IP address of a server to connect to";
ConnectCheck CheckConnect(const RelayOption& relay, std::string_view computer);

}  // namespace kavu::client
