#pragma once

#include <array>
#include <string>
#include <vector>

#include "console/publisher_console.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kavu::pellow {

// "Default Settings": the server's default balancing resources in SL_GEN.LDI.
class DefaultSettings {
 public:
  explicit DefaultSettings(PublisherConsole& console);

  const std::array<bool, 5>& resources() const { return resources_; }
  void SetResource(size_t index, bool on);
  bool apply_enabled() const { return apply_enabled_; }
  // False when the store refused the write (reported; the values stay to be applied again).
  bool Apply();
  // "&Ok": applies when there is something to apply; true when the window is to close.
  bool Ok();

 private:
  PublisherConsole& console_;
  std::array<bool, 5> resources_{};
  bool apply_enabled_ = false;
};

// "Server Configuration": the alternate names beside the farm's servers, and this server's
// relay settings under LocalParams.
class ServerConfiguration {
 public:
  static constexpr const char* kFqdnValue = "myFQDN";
  static constexpr const char* kSslPortValue = "SSL_Port";
  static constexpr const char* kRdpPortValue = "RDPLoopbackPort";

  ServerConfiguration(PublisherConsole& console, platform::Registry& registry);

  // Reads the lists and the registry again, as when the window is shown.
  void Load();
  const std::vector<std::string>& servers() const { return servers_; }
  const std::vector<std::string>& alternates() const { return alternates_; }
  const std::string& fqdn() const { return fqdn_; }
  const std::string& ssl_port() const { return ssl_port_; }
  const std::string& rdp_port() const { return rdp_port_; }

  void SetAlternate(size_t row, const std::string& name);
  void SetFqdn(const std::string& text);
  void SetSslPort(const std::string& text);
  void SetRdpPort(const std::string& text);
  bool apply_enabled() const { return apply_enabled_; }

  // False when a field was refused, the server list changed meanwhile (the window reloads)
  // or the store failed.
  bool Apply();
  // "&Close": true when the window is to close.
  bool Close();

  static bool IsValidPort(const std::string& text);
  static bool IsValidAlternateName(const std::string& name);

 private:
  std::string ReadLocalParam(const char* name) const;

  PublisherConsole& console_;
  platform::Registry& registry_;
  std::vector<std::string> servers_;
  std::vector<std::string> alternates_;
  std::string fqdn_;
  std::string ssl_port_;
  std::string rdp_port_;
  bool apply_enabled_ = false;
};

// The farm key as the next server's wizard asks for it (hex), for an administrator of this
// server only; empty with `why` set otherwise.
std::string FarmKeyForAdministrator(const platform::Machine& machine, platform::Registry& registry,
                                    std::string* why);

}  // namespace kavu::pellow
