/*
 * Reads the two per-client rules files, one keyed by workstation name and one by address range,
 * and folds each matching line into a ClientRules that starts from the logon settings.
 * LoadPreAuthenticationData reads the name file first and the address file second, so a later
 * matching line overrides an earlier one for single-value rules. LoadFile splits each line at its
 * first colon, upper-cases both halves and hands the rule to ApplyRule when the key matches.
 * ParseIPv4 and IPInRange turn dotted addresses into 32-bit numbers for the address keys. Every
 * line read, and the final result, go to the debug trace.
 */
#include "logon/client_rules.h"

#include <functional>

#include "platform/base/number.h"
#include "platform/base/text.h"
#include "shared/db_file_container.h"

namespace kavu::logon {
namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A rule's number: decimal with an optional sign, within 32 bits; -1 otherwise.
int32_t RuleNumber(std::string_view text) {
  // The digits are checked without the sign, so "-" or "+" alone, or "--5", gives -1.
  std::string_view digits = text.starts_with('-') || text.starts_with('+') ? text.substr(1) : text;
  if (!IsDigits(digits)) return -1;
  // A leading "+" is dropped and "-" kept: "+12" gives 12 and "-3" gives -3, while "-1" reads the
  // same as a bad number.
  if (text.starts_with('+')) text.remove_prefix(1);
  return platform::ParseNumber<int32_t>(text).value_or(-1);
}

void LogList(const DebugOutput& log, std::string_view none, std::string_view some,
             const std::vector<std::string>& entries) {
  if (entries.empty()) {
    log.WriteDebugLine(none);
    return;
  }
  log.WriteDebugLine(some);
  for (const std::string& e : entries) log.WriteDebugLine("   -> " + e);
}

}  // namespace

uint32_t PackIPv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  // Puts a in the top byte: 10, 0, 0, 1 packs to 0x0A000001, so numeric order follows address
  // order for the range checks.
  return a << 24 | b << 16 | c << 8 | d;
}

std::optional<uint32_t> ParseIPv4(std::string_view address) {
  std::vector<std::string> parts = platform::Split(address, '.');
  if (parts.size() != 4) return std::nullopt;
  uint32_t v[4];
  for (int i = 0; i < 4; ++i) {
    // The three-digit limit keeps stoul within range and rejects padded parts such as "0256"; "01"
    // is still accepted as 1.
    if (!IsDigits(parts[i]) || parts[i].size() > 3) return std::nullopt;
    v[i] = static_cast<uint32_t>(std::stoul(parts[i]));
    if (v[i] > 255) return std::nullopt;
  }
  return PackIPv4(v[0], v[1], v[2], v[3]);
}

bool IPInRange(std::string_view range, std::string_view address) {
  size_t dash = range.find('-');
  std::string_view low_text = range.substr(0, dash);
  std::string_view high_text = dash == std::string_view::npos ? range : range.substr(dash + 1);
  std::optional<uint32_t> low = ParseIPv4(platform::Trim(low_text));
  std::optional<uint32_t> high = ParseIPv4(platform::Trim(high_text));
  std::optional<uint32_t> at = ParseIPv4(address);
  if (!low || !high || !at) return false;
  if (*low > *high) std::swap(low, high);
  return *low <= *at && *at <= *high;
}

ClientRules ClientRulesReader::Fresh(const LogonSettings& settings) {
  ClientRules rules;
  if (!settings.default_published_app.empty()) {
    rules.published_apps.push_back(settings.default_published_app);
  }
  rules.interactive = settings.interactive;
  rules.initial_program = settings.initial_program;
  rules.published = settings.published;
  return rules;
}

void ClientRulesReader::ApplyRule(std::string_view rule, ClientRules* rules) {
  if (rule.empty()) return;  // counts as " ": nothing
  switch (rule[0]) {
    case 'I':
      rules->no_checking = true;
      return;
    case 'L':
      // A bad number stores -1 over any earlier value: "LX" sets max_logons to -1.
      rules->max_logons = RuleNumber(rule.substr(1));
      return;
    case 'S':
      rules->max_sessions = RuleNumber(rule.substr(1));
      return;
    case '#':
      if (!published_apps_emptied_) {
        published_apps_emptied_ = true;
        rules->published_apps.clear();
      }
      // The whole rule, "#" included, is stored as the application's entry.
      rules->published_apps.emplace_back(rule);
      return;
    case '*':
      // A bare "*" adds nothing; "*DOMAIN\USER" adds "DOMAIN\USER", already upper-cased by
      // LoadFile.
      if (rule.size() > 1) rules->ignored_users.emplace_back(rule.substr(1));
      return;
    default:
      break;
  }
  struct Flag {
    std::string_view on, off;
    bool ClientRules::*item;
  };
  // Each pair sets or clears one flag through a member pointer; a rule that matches none, such as
  // "%MAYBE", changes nothing.
  static const Flag kFlags[] = {{"%ON", "%OFF", &ClientRules::interactive},
                                {"^ON", "^OFF", &ClientRules::initial_program},
                                {"&ON", "&OFF", &ClientRules::published}};
  for (const Flag& f : kFlags) {
    if (rule == f.on) rules->*f.item = true;
    if (rule == f.off) rules->*f.item = false;
  }
}

void ClientRulesReader::LoadFile(std::string_view file, std::string_view tag,
                                 const std::function<bool(std::string_view key)>& matches,
                                 ClientRules* rules) {
  std::vector<std::string> lines;
  // A file that cannot be read leaves rules as they were and is only logged.
  if (ReadContainerFile(store_path_, file, &lines) != StoreStatus::kOk) {
    log_.WriteDebugLine("FAILED TO LOAD " + std::string(tag));
    return;
  }
  log_.WriteDebugLine("LOADED " + std::string(tag));
  for (const std::string& line : lines) {
    log_.WriteDebugLine(std::string(tag) + " -> " + line);
    // Blank lines, ";" lines and lines without a colon apply nothing, though the line above has
    // already logged them.
    if (line.empty() || line[0] == ';') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Upper-casing both halves makes keys and rule letters case-insensitive: "pc7:l3" gives key
    // "PC7" and rule "L3".
    std::string key = platform::ToUpperAscii(std::string_view(line).substr(0, colon));
    std::string rule = platform::ToUpperAscii(std::string_view(line).substr(colon + 1));
    if (matches(key)) ApplyRule(rule, rules);
  }
}

void ClientRulesReader::LoadPreAuthenticationData(std::string_view address, std::string_view name,
                                                  ClientRules* rules) {
  log_.WriteDebugLine("PROCESS PRE_AUTHENTICATION_DATA");
  // The key is upper-cased but name is compared as given, so only an upper-case name can match.
  LoadFile(
      kRulesByNameFile, "BRAX_WSN.CNF", [&](std::string_view key) { return key == name; }, rules);
  LoadFile(
      kRulesByAddressFile, "BRAX_TCP.CNF",
      [&](std::string_view key) { return IPInRange(key, address); }, rules);
  LogSummary(*rules);
}

void ClientRulesReader::LogSummary(const ClientRules& rules) const {
  // The other rules are still held in rules; they are just not logged.
  if (rules.no_checking) {
    log_.WriteDebugLine("PERFORM NO CHECKING FOR THIS CLIENT");
    return;
  }
  log_.WriteDebugLine(rules.published ? "ALLOW PUBLISHED" : "DENY PUBLISHED");
  log_.WriteDebugLine(rules.initial_program ? "ALLOW INITIAL" : "DENY INITIAL");
  log_.WriteDebugLine(rules.interactive ? "ALLOW INTERACTIVE" : "DENY INTERACTIVE");
  LogList(log_, "NO PUBLISHED APPS IN LIST", "ALLOW THESE PUBLISHED APPS", rules.published_apps);
  LogList(log_, "NO IGNORED USERS IN LIST", "IGNORE THESE USERS", rules.ignored_users);
}

}  // namespace kavu::logon
