#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace kavu {

// Base key of the affinity programs under HKLM; the rules are the subkeys of "Apps" below it,
// one per executable, named by its upper-case file name.
inline constexpr std::string_view kAffinityBaseKey = "SOFTWARE\\Brennholt\\Varnholm\\";
inline constexpr std::string_view kAffinityAppsKey = "SOFTWARE\\Brennholt\\Varnholm\\Apps";

// The name a rule gets when its subkey holds no usable `AMask`; no process name matches it.
inline constexpr std::string_view kNoRuleName = "***";

// The priority numbers of a rule, as the console lists them.
inline constexpr const char* kPriorityNames[] = {"Idle",         "Below Normal", "Normal",
                                                 "Above Normal", "High",         "Realtime"};
// The nice value that stands for a priority class here; nullopt for a number that names none.
std::optional<int> PriorityNice(int32_t priority);

struct AffinityRule {
  int32_t Mask = 0;
  int32_t Current = 0;  // the processor given last in balanced mode
  int32_t Static = 0;   // 1: every process gets the whole mask
  int32_t Priority = 0;

  bool operator==(const AffinityRule&) const = default;
};

// The service's rules, in the order the registry lists the subkeys of Apps.
class AffinityRuleTable {
 public:
  struct LoadResult {
    bool ok = true;                   // false: the Apps key could not be read
    std::vector<std::string> broken;  // subkeys that could not be opened or held a bad value
  };

  // Replaces the table from the registry. An Apps key that is absent or unreadable leaves it
  // empty; a subkey that cannot be opened or whose rule values are not 32-bit numbers becomes
  // "***".
  LoadResult LoadAffinityRules(platform::Registry& reg);

  // Position of the first rule of that name (without regard to case); -1 when none.
  int Find(std::string_view name) const;

  const std::vector<std::string>& names() const { return names_; }
  const std::vector<AffinityRule>& rules() const { return rules_; }
  AffinityRule& rule(int i) { return rules_[i]; }

 private:
  std::vector<std::string> names_;
  std::vector<AffinityRule> rules_;
};

}  // namespace kavu
