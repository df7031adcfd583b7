/*
 * Checks that ReadTickSettings takes TickInterval and ReloadTicks from the service's Parameters
 * key only when they are usable DWORDs, and otherwise keeps the standard 1000 ms and 300 ticks.
 */
#include "affinity/service/tick_settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/services/service_manager.h"
#include "tests/support/fake_registry.h"

namespace kavu::nostrel {
namespace {

using namespace std::chrono_literals;
using platform::Hive;
using platform::RegValue;

TEST(TickSettingsTest, ParametersOverrideTheStandardTickOnlyWhenUsable) {
  struct Case {
    const char* label;
    std::optional<RegValue> interval;  // nullopt: absent
    std::optional<RegValue> reload;
    std::chrono::milliseconds want_interval;
    int want_reload;
  };
  // Zero fails the above-zero test, 1'000'001 and 0x80000000 lie past the one-million cap, and
  // string values are not read as DWORDs, so each of these keeps the standard values.
  const Case cases[] = {
      {"absent: the service as installed", std::nullopt, std::nullopt, 1000ms, 300},
      {"both set", RegValue::Dword(50), RegValue::Dword(20), 50ms, 20},
      {"zero", RegValue::Dword(0), RegValue::Dword(0), 1000ms, 300},
      {"reload beyond a million", std::nullopt, RegValue::Dword(1'000'001), 1000ms, 300},
      {"reload of a million", std::nullopt, RegValue::Dword(1'000'000), 1000ms, 1'000'000},
      {"reload above 2^31", std::nullopt, RegValue::Dword(0x80000000u), 1000ms, 300},
      {"text values", RegValue::Sz("50"), RegValue::Sz("20"), 1000ms, 300},
  };
  const std::string key = std::string(platform::kServicesKey) + "\\OSTRUMSVC\\Parameters";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh registry per case, so no value written by an earlier case is still present.
    kavu::testing::FakeRegistry reg;
    reg.CreateKey(Hive::kLocalMachine, key);
    if (c.interval) reg.SetValue(Hive::kLocalMachine, key, "TickInterval", *c.interval);
    if (c.reload) reg.SetValue(Hive::kLocalMachine, key, "ReloadTicks", *c.reload);
    TickSettings s = ReadTickSettings(reg);
    EXPECT_EQ(s.interval, c.want_interval);
    EXPECT_EQ(s.reload_ticks, c.want_reload);
  }
}

}  // namespace
}  // namespace kavu::nostrel
