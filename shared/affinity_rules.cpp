/*
 * Loads affinity rules from the subkeys of Apps into two vectors, names and rules, that share an
 * index, and maps priority numbers to nice values. LoadAffinityRules fills local vectors and moves
 * them into the table only after the loop. Find compares process names with the upper-cased names.
 */
#include "shared/affinity_rules.h"

#include "platform/base/text.h"

namespace kavu {

using platform::Hive;
using platform::RegResult;
using platform::RegType;
using platform::RegValue;

std::optional<int> PriorityNice(int32_t priority) {
  // Indexed by priority 0 to 5, so Normal (2) gives nice 0 and Realtime (5) gives -20.
  static constexpr int kNice[] = {19, 10, 0, -5, -10, -20};
  if (priority < 0 || priority > 5) return std::nullopt;
  return kNice[priority];
}

namespace {

enum class Read { kAbsent, kValue, kBad };

// A rule value: absent, a 32-bit number, or anything else (another type, a read error).
Read ReadRuleValue(platform::Registry& reg, const std::string& key, std::string_view name,
                   int32_t* out) {
  RegValue v;
  RegResult r = reg.QueryValue(Hive::kLocalMachine, key, name, &v);
  if (r == platform::kErrorFileNotFound) return Read::kAbsent;
  if (r != platform::kErrorSuccess || v.type != RegType::kDword) return Read::kBad;
  auto dword = v.AsDword();
  if (!dword) return Read::kBad;
  *out = static_cast<int32_t>(*dword);
  return Read::kValue;
}

}  // namespace

AffinityRuleTable::LoadResult AffinityRuleTable::LoadAffinityRules(platform::Registry& reg) {
  LoadResult result;
  std::vector<std::string> names;
  RegResult r = reg.EnumKeys(Hive::kLocalMachine, kAffinityAppsKey, &names);
  if (r != platform::kErrorSuccess) {
    names.clear();
    // An absent Apps key counts as an empty table, not a failure; any other error also empties the
    // table but sets ok to false.
    result.ok = r == platform::kErrorFileNotFound;
  }
  std::vector<AffinityRule> rules(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string key = std::string(kAffinityAppsKey) + "\\" + names[i];
    // The key path uses the name as listed; only the stored name is upper-cased.
    names[i] = platform::ToUpperAscii(names[i]);
    AffinityRule& rule = rules[i];
    if (reg.OpenKey(Hive::kLocalMachine, key) != platform::kErrorSuccess) {
      result.broken.push_back(names[i]);
      names[i] = kNoRuleName;
      continue;
    }
    int32_t mask = 0, mode = 0, priority = 2;
    Read m = ReadRuleValue(reg, key, "AMask", &mask);
    Read s = ReadRuleValue(reg, key, "AMaskStatic", &mode);
    Read p = ReadRuleValue(reg, key, "Priority", &priority);
    // One bad value rejects the whole subkey, even when AMask itself was read.
    if (m == Read::kBad || s == Read::kBad || p == Read::kBad) {
      result.broken.push_back(names[i]);
      names[i] = kNoRuleName;
      continue;
    }
    // Without AMask the subkey still takes a slot but gets the unmatchable name, so positions stay
    // aligned with the subkeys; Current 1 is bit 0, processor 0.
    if (m == Read::kValue) {
      rule.Mask = mask;
      rule.Current = 1;
      if (s == Read::kValue) rule.Static = mode;
    } else {
      names[i] = kNoRuleName;
    }
    rule.Priority = p == Read::kValue ? priority : 2;
  }
  names_ = std::move(names);
  rules_ = std::move(rules);
  return result;
}

int AffinityRuleTable::Find(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (platform::EqualsNoCase(names_[i], name)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace kavu
