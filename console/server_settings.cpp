/*
 * Backs two settings windows, without a display, plus a helper for showing the farm key.
 * DefaultSettings holds the five default resource flags of the general resources file.
 * ServerConfiguration holds the alternate names beside the farm's servers and three LocalParams
 * registry values. In both, the setters raise apply_enabled_; a successful Apply lowers it and
 * bumps the configuration version through the console. Failures are reported through the console's
 * prompts and ReportStoreRefusal.
 */
#include "console/server_settings.h"

#include "platform/protect/data_protection.h"
#include "shared/config_version.h"
#include "shared/db_file_container.h"
#include "shared/farm_files.h"
#include "shared/farm_key.h"

namespace kavu::pellow {
namespace {

// The relay takes this in place of a port to accept connections without relaying them.
constexpr std::string_view kRelayOff = "&INVALID&";

}  // namespace

DefaultSettings::DefaultSettings(PublisherConsole& console) : console_(console) {
  std::vector<std::string> lines;
  // A failed read counts as no lines, so every resource then takes the MissingResource::kOn
  // treatment.
  if (ReadContainerFile(console_.store_path(), kGeneralResourcesFile, &lines) != StoreStatus::kOk) {
    lines.clear();
  }
  ResourceLines read = ResourceLinesFrom(lines, MissingResource::kOn);
  for (size_t k = 0; k < kResourceLines; ++k) resources_[k] = ResourceExactlyOn(read[k]);
}

void DefaultSettings::SetResource(size_t index, bool on) {
  // An out-of-range index is ignored and does not enable Apply.
  if (index >= resources_.size()) return;
  resources_[index] = on;
  apply_enabled_ = true;
}

bool DefaultSettings::Apply() {
  std::vector<std::string> lines;
  // One line per resource, "1" or "0", always five lines.
  for (bool on : resources_) lines.push_back(on ? "1" : "0");
  const StoreStatus written =
      ReplaceContainerFile(console_.store_path(), kGeneralResourcesFile, lines);
  // apply_enabled_ stays raised on failure, so the same values can be applied again.
  if (written != StoreStatus::kOk) {
    console_.ReportStoreRefusal("The default settings could not be saved", written);
    return false;
  }
  apply_enabled_ = false;
  console_.IncrementVersion();
  return true;
}

// With nothing changed, the window closes without writing; otherwise it closes only when Apply
// succeeds.
bool DefaultSettings::Ok() { return !apply_enabled_ || Apply(); }

ServerConfiguration::ServerConfiguration(PublisherConsole& console, platform::Registry& registry)
    : console_(console), registry_(registry) {
  Load();
}

std::string ServerConfiguration::ReadLocalParam(const char* name) const {
  return platform::ReadRegString(registry_, platform::Hive::kLocalMachine,
                                 platform::kLocalParamsKey, name)
      .value_or("");
}

void ServerConfiguration::Load() {
  fqdn_ = ReadLocalParam(kFqdnValue);
  ssl_port_ = ReadLocalParam(kSslPortValue);
  // 443 and, below, 3389 stand in when the registry value is absent or empty.
  if (ssl_port_.empty()) ssl_port_ = "443";
  rdp_port_ = ReadLocalParam(kRdpPortValue);
  if (rdp_port_.empty()) rdp_port_ = "3389";
  try {
    servers_ = ReadServerList(console_.store_path());
    alternates_ = ReadAlternateNames(console_.store_path());
  } catch (const StoreError&) {
    servers_.clear();
    alternates_.clear();
  }
  // Padded or cut to the server count, so row i of the window always pairs with server i.
  alternates_.resize(servers_.size());
  apply_enabled_ = false;
}

void ServerConfiguration::SetAlternate(size_t row, const std::string& name) {
  // Rows beyond the server list are ignored.
  if (row >= alternates_.size()) return;
  alternates_[row] = name;
  apply_enabled_ = true;
}

void ServerConfiguration::SetFqdn(const std::string& text) {
  fqdn_ = text;
  apply_enabled_ = true;
}

void ServerConfiguration::SetSslPort(const std::string& text) {
  ssl_port_ = text;
  apply_enabled_ = true;
}

void ServerConfiguration::SetRdpPort(const std::string& text) {
  rdp_port_ = text;
  apply_enabled_ = true;
}

bool ServerConfiguration::IsValidPort(const std::string& text) {
  // At most five digits keeps std::stoi within int range: "08080" gives 8080 and passes, while "0"
  // and "65536" fail the range check.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const int port = std::stoi(text);
  return port >= 1 && port <= 65535;
}

bool ServerConfiguration::IsValidAlternateName(const std::string& name) {
  for (unsigned char c : name) {
    // Bytes from 128 upwards count as unsigned and pass; an empty name is valid.
    if (c == ',' || c == '|' || c < 32 || c == 127) return false;
  }
  return true;
}

bool ServerConfiguration::Apply() {
  const Prompts& prompts = console_.prompts();
  for (const std::string& name : alternates_) {
    if (!IsValidAlternateName(name)) {
      prompts.show(BoxKind::kError,
                   "An alternate name must not contain a comma \",\", the pipe \"|\" symbol or "
                   "control characters.");
      return false;
    }
  }
  // Only the RDP port may be kRelayOff instead of a number; the SSL port must always be numeric.
  if (!IsValidPort(ssl_port_) || !(IsValidPort(rdp_port_) || rdp_port_ == kRelayOff)) {
    prompts.show(BoxKind::kError, "A port number must be a whole number from 1 to 65535.");
    return false;
  }
  bool list_changed = false;
  // The names stand beside the servers shown; when the list moved meanwhile they would land
  // beside the wrong servers.
  StoreStatus status = EditContainer(console_.store_path(), [&](ContainerEditor& editor) {
    std::vector<std::string> servers;
    StoreStatus read = editor.Read(kServerListFile, &servers);
    // A missing server list reads as empty and is compared as such.
    if (read != StoreStatus::kOk && read != StoreStatus::kMissing) return false;
    // Any difference, including order, abandons the write, because the names are stored by
    // position.
    if (servers != servers_) {
      list_changed = true;
      return false;
    }
    return editor.Replace(kAlternateServersFile, alternates_) == StoreStatus::kOk;
  });
  // Checked before the status, so a changed list reloads the window instead of being reported as a
  // store refusal.
  if (list_changed) {
    prompts.show(BoxKind::kWarning,
                 "The server list has changed since this window was opened.\r\n"
                 "It has been reloaded; please make your changes again.");
    // Load throws away the administrator's edits and clears apply_enabled_.
    Load();
    return false;
  }
  if (status != StoreStatus::kOk) {
    console_.ReportStoreRefusal("The server configuration could not be saved", status);
    return false;
  }
  // The registry values are written only after the store transaction has succeeded.
  for (auto [name, text] : {std::pair{kFqdnValue, &fqdn_}, std::pair{kSslPortValue, &ssl_port_},
                            std::pair{kRdpPortValue, &rdp_port_}}) {
    platform::WriteRegString(registry_, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                             name, *text);
  }
  apply_enabled_ = false;
  console_.IncrementVersion();
  return true;
}

bool ServerConfiguration::Close() {
  // With no unsaved changes the window closes at once; otherwise the answer to the question
  // decides.
  return !apply_enabled_ ||
         console_.prompts().ask("You have unsaved changes. Do you wish to close ?");
}

std::string FarmKeyForAdministrator(const platform::Machine& machine, platform::Registry& registry,
                                    std::string* why) {
  if (!machine.IsAdministrator()) {
    *why = "Only an administrator of this server may see the farm key";
    return {};
  }
  std::string key;
  FarmKeyResult read = ReadFarmKey(registry, machine, &key);
  if (read != FarmKeyResult::kOk) {
    *why = "The farm key cannot be read: " + DescribeFarmKeyResult(read);
    return {};
  }
  std::string hex = FarmKeyToHex(key);
  // The raw key is wiped from memory once converted; only the hex text leaves this function.
  platform::WipeString(key);
  return hex;
}

}  // namespace kavu::pellow
