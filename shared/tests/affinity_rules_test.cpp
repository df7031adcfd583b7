/*
 * Tests how AffinityRuleTable loads rules from a fake registry. The table holds one entry per
 * subkey of kAffinityAppsKey in the registry's enumeration order, with "***" standing for keys
 * that give no rule. Find ignores case, unreadable keys are listed as broken, every load replaces
 * the table, and PriorityNice maps priorities to nice values. UnopenableKeys wraps the fake so
 * that chosen key opens, or every key enumeration, fail.
 */
#include "shared/affinity_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/text.h"
#include "tests/support/fake_registry.h"

namespace kavu {

// Defined in namespace kavu so that gtest finds it by argument lookup when printing a failed rule
// comparison.
void PrintTo(const AffinityRule& r, std::ostream* os) {
  *os << "{Mask " << r.Mask << ", Current " << r.Current << ", Static " << r.Static << ", Priority "
      << r.Priority << "}";
}

namespace {

using platform::Hive;
using platform::RegResult;
using platform::RegValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fails to open the keys it is told to, passing everything else on.
class UnopenableKeys final : public platform::Registry {
 public:
  // Holds the inner registry by reference, so the inner registry must outlive this wrapper.
  explicit UnopenableKeys(platform::Registry& inner) : inner_(inner) {}
  std::vector<std::string> unopenable;
  RegResult enum_result = platform::kErrorSuccess;

  RegResult OpenKey(Hive h, std::string_view key) override {
    // The whole key path is compared without case, and a match is refused as access denied.
    for (const std::string& k : unopenable) {
      if (platform::EqualsNoCase(k, key)) return platform::kErrorAccessDenied;
    }
    return inner_.OpenKey(h, key);
  }
  RegResult CreateKey(Hive h, std::string_view k) override { return inner_.CreateKey(h, k); }
  RegResult DeleteKey(Hive h, std::string_view k) override { return inner_.DeleteKey(h, k); }
  RegResult DeleteTree(Hive h, std::string_view k) override { return inner_.DeleteTree(h, k); }
  RegResult QueryValue(Hive h, std::string_view k, std::string_view n, RegValue* o) override {
    return inner_.QueryValue(h, k, n, o);
  }
  RegResult SetValue(Hive h, std::string_view k, std::string_view n, const RegValue& v) override {
    return inner_.SetValue(h, k, n, v);
  }
  RegResult DeleteValue(Hive h, std::string_view k, std::string_view n) override {
    return inner_.DeleteValue(h, k, n);
  }
  RegResult EnumKeys(Hive h, std::string_view k, std::vector<std::string>* o) override {
    // Any value other than success fails every enumeration without asking the inner registry.
    if (enum_result != platform::kErrorSuccess) return enum_result;
    return inner_.EnumKeys(h, k, o);
  }
  RegResult EnumValues(Hive h, std::string_view k, std::vector<std::string>* o) override {
    return inner_.EnumValues(h, k, o);
  }

 private:
  platform::Registry& inner_;
};

std::string AppKey(const std::string& app) { return std::string(kAffinityAppsKey) + "\\" + app; }

// The key is created first so that SetValue has a key to write to. Both results are ignored.
void Set(platform::Registry& reg, const std::string& app, std::string_view name, RegValue v) {
  reg.CreateKey(Hive::kLocalMachine, AppKey(app));
  reg.SetValue(Hive::kLocalMachine, AppKey(app), name, v);
}

TEST(AffinityRulesTest, LoadsOneRulePerSubkey) {
  struct Case {
    const char* app;
    std::vector<std::pair<const char*, RegValue>> values;
    const char* name;
    AffinityRule rule;
  };
  // Expected rules are given as Mask, Current, Static, Priority. A lone AMask gives Current 1,
  // Static 0 and Priority 2. 0xFFFFFFFF DWORDs read back as -1, while Current stays 1.
  const std::vector<Case> cases = {
      {"notepad.exe", {{"AMask", RegValue::Dword(6)}}, "NOTEPAD.EXE", {6, 1, 0, 2}},
      {"STATIC.EXE",
       {{"AMask", RegValue::Dword(3)},
        {"AMaskStatic", RegValue::Dword(1)},
        {"Priority", RegValue::Dword(4)}},
       "STATIC.EXE",
       {3, 1, 1, 4}},
      {"NEG.EXE",
       {{"AMask", RegValue::Dword(0xFFFFFFFF)},
        {"AMaskStatic", RegValue::Dword(0xFFFFFFFF)},
        {"Priority", RegValue::Dword(0xFFFFFFFF)}},
       "NEG.EXE",
       {-1, 1, -1, -1}},
      // A priority without a mask makes no rule.
      {"PRIO.EXE", {{"Priority", RegValue::Dword(4)}}, "***", {0, 0, 0, 4}},
      {"EMPTY.EXE", {}, "***", {0, 0, 0, 2}},
      // The console's other values are not rule values.
      {"TOOL.EXE",
       {{"AMask", RegValue::Dword(1)},
        {"Full Path To App", RegValue::Sz("C:\\tool.exe")},
        {"Ignore This App", RegValue::Dword(1)}},
       "TOOL.EXE",
       {1, 1, 0, 2}},
  };
  testing::FakeRegistry reg;
  for (const Case& c : cases) {
    // Creating the key separately keeps EMPTY.EXE, which has no values, in the table.
    reg.CreateKey(Hive::kLocalMachine, AppKey(c.app));
    for (const auto& [name, v] : c.values) Set(reg, c.app, name, v);
  }
  AffinityRuleTable table;
  auto result = table.LoadAffinityRules(reg);
  EXPECT_TRUE(result.ok);
  EXPECT_THAT(result.broken, IsEmpty());
  // Keys that give no rule still take an entry, so the sizes match.
  ASSERT_EQ(table.names().size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    // The registry lists subkeys in its own order; find each by its position.
    std::vector<std::string> keys;
    reg.EnumKeys(Hive::kLocalMachine, kAffinityAppsKey, &keys);
    // Table entries follow the registry's enumeration order, so each case is located by its key's
    // position.
    size_t at = std::find(keys.begin(), keys.end(), c.app) - keys.begin();
    ASSERT_LT(at, keys.size());
    EXPECT_EQ(table.names()[at], c.name);
    EXPECT_EQ(table.rules()[at], c.rule);
  }
}

TEST(AffinityRulesTest, LookupIgnoresCaseAndNeverMatchesTheNoRuleName) {
  testing::FakeRegistry reg;
  Set(reg, "calc.exe", "AMask", RegValue::Dword(1));
  Set(reg, "OTHER.EXE", "Priority", RegValue::Dword(1));
  AffinityRuleTable table;
  table.LoadAffinityRules(reg);
  EXPECT_GE(table.Find("CALC.EXE"), 0);
  EXPECT_EQ(table.Find("Calc.Exe"), table.Find("CALC.EXE"));
  // Find matches whole names only; "CALC" does not match "CALC.EXE".
  EXPECT_EQ(table.Find("CALC"), -1);
  // A key with only a Priority value makes no rule, so it is not found.
  EXPECT_EQ(table.Find("OTHER.EXE"), -1);
  EXPECT_EQ(table.Find("NOTHERE.EXE"), -1);
}

TEST(AffinityRulesTest, NoAppsKeyGivesAnEmptyTable) {
  testing::FakeRegistry reg;
  AffinityRuleTable table;
  auto result = table.LoadAffinityRules(reg);
  EXPECT_TRUE(result.ok);
  EXPECT_THAT(table.names(), IsEmpty());
  EXPECT_THAT(table.rules(), IsEmpty());
}

// A wrong value type (string mask, binary static, string priority) or an unopenable key gives a
// "***" entry and a broken report. The load still counts as ok.
TEST(AffinityRulesTest, UnreadableRulesBecomeNoRuleAndAreReported) {
  testing::FakeRegistry fake;
  UnopenableKeys reg(fake);
  Set(fake, "GOOD.EXE", "AMask", RegValue::Dword(1));
  Set(fake, "SZMASK.EXE", "AMask", RegValue::Sz("1"));
  Set(fake, "BINMODE.EXE", "AMask", RegValue::Dword(1));
  Set(fake, "BINMODE.EXE", "AMaskStatic", RegValue::Binary({1, 0, 0, 0}));
  Set(fake, "SZPRIO.EXE", "AMask", RegValue::Dword(1));
  Set(fake, "SZPRIO.EXE", "Priority", RegValue::Sz("4"));
  Set(fake, "LOCKED.EXE", "AMask", RegValue::Dword(1));
  reg.unopenable = {AppKey("LOCKED.EXE")};

  AffinityRuleTable table;
  auto result = table.LoadAffinityRules(reg);
  EXPECT_TRUE(result.ok);
  std::vector<std::string> broken = result.broken;
  // Sorted because broken names come in enumeration order.
  std::sort(broken.begin(), broken.end());
  EXPECT_THAT(broken, ElementsAre("BINMODE.EXE", "LOCKED.EXE", "SZMASK.EXE", "SZPRIO.EXE"));
  int good = table.Find("GOOD.EXE");
  ASSERT_GE(good, 0);
  EXPECT_EQ(table.rules()[good].Mask, 1);
  for (const char* name : {"SZMASK.EXE", "BINMODE.EXE", "SZPRIO.EXE", "LOCKED.EXE"}) {
    EXPECT_EQ(table.Find(name), -1) << name;
  }
  EXPECT_EQ(std::count(table.names().begin(), table.names().end(), "***"), 4);
}

TEST(AffinityRulesTest, EveryLoadReplacesTheWholeTable) {
  testing::FakeRegistry fake;
  UnopenableKeys reg(fake);
  Set(fake, "A.EXE", "AMask", RegValue::Dword(3));
  AffinityRuleTable table;
  table.LoadAffinityRules(reg);
  // rule() returns a writable reference, so Current can be changed in place here.
  table.rule(table.Find("A.EXE")).Current = 2;  // the service moved the round on

  Set(fake, "B.EXE", "AMask", RegValue::Dword(1));
  table.LoadAffinityRules(reg);
  EXPECT_EQ(table.names().size(), 2u);
  // A reload rebuilds every rule, so Current goes back to 1.
  EXPECT_EQ(table.rules()[table.Find("A.EXE")].Current, 1);  // the round starts again

  fake.DeleteTree(Hive::kLocalMachine, AppKey("A.EXE"));
  table.LoadAffinityRules(reg);
  EXPECT_THAT(table.names(), ElementsAre("B.EXE"));

  // A failing key enumeration makes the load not ok and leaves the table empty.
  reg.enum_result = platform::kErrorBadDb;
  auto result = table.LoadAffinityRules(reg);
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(table.names(), IsEmpty());
}

TEST(AffinityRulesTest, PriorityNumbersNameNiceValues) {
  const std::pair<int32_t, std::optional<int>> cases[] = {
      {0, 19}, {1, 10}, {2, 0}, {3, -5}, {4, -10}, {5, -20}, {-1, std::nullopt}, {6, std::nullopt}};
  for (const auto& [priority, nice] : cases) EXPECT_EQ(PriorityNice(priority), nice) << priority;
}

}  // namespace
}  // namespace kavu
