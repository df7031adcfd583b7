#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logon/debug_output.h"
#include "shared/global_unit.h"

namespace kavu::logon {

inline constexpr std::string_view kRulesByNameFile = "brax_wsn.cnf";
inline constexpr std::string_view kRulesByAddressFile = "brax_tcp.cnf";

// What the rules files say of one client, for one logon.
struct ClientRules {
  bool no_checking = false;
  std::vector<std::string> ignored_users;  // upper-case "DOMAIN\USER"
  int32_t max_logons = -1;
  int32_t max_sessions = -1;
  std::vector<std::string> published_apps;
  bool interactive = true;
  bool initial_program = true;
  bool published = true;
};

uint32_t PackIPv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
// Four decimal parts of 0 to 255 joined by "."; nullopt for anything else.
std::optional<uint32_t> ParseIPv4(std::string_view address);
// `range` is "low-high" or one address; bounds are included and may come in either order;
// spaces around each bound are ignored.
bool IPInRange(std::string_view range, std::string_view address);

// Reads the two rules files for each logon. The mark that a "#" rule has emptied the list of
// published applications once lives as long as the reader (the library's life).
class ClientRulesReader {
 public:
  ClientRulesReader(std::string store_path, const DebugOutput& log)
      : store_path_(std::move(store_path)), log_(log) {}

  // The start values: the logon settings' default application and allow flags.
  static ClientRules Fresh(const LogonSettings& settings);
  void LoadPreAuthenticationData(std::string_view address, std::string_view name,
                                 ClientRules* rules);

 private:
  void ApplyRule(std::string_view rule, ClientRules* rules);
  void LoadFile(std::string_view file, std::string_view tag,
                const std::function<bool(std::string_view key)>& matches, ClientRules* rules);
  void LogSummary(const ClientRules& rules) const;

  std::string store_path_;
  const DebugOutput& log_;
  bool published_apps_emptied_ = false;
};

}  // namespace kavu::logon
