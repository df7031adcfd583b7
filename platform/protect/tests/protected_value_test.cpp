/*
 * Tests the HKLM client value helpers against an SQLite registry on throwaway machines: sealed
 * writes read back, older plain values are passed through, missing values read empty, and values
 * sealed under another key read as kDamaged with an empty result.
 */
#include "platform/protect/protected_value.h"

#include <gtest/gtest.h>

#include "platform/registry/registry_sqlite.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using testing::TempMachine;

TEST(ProtectedValueTest, ReadsSealedAndOlderPlainValues) {
  TempMachine m;
  SqliteRegistry reg(m.machine());
  ASSERT_EQ(WriteProtectedClientValue(reg, m.machine(), kSharedValue, "relay secret"),
            ProtectResult::kOk);
  auto stored = ReadRegString(reg, Hive::kLocalMachine, kClientKey, kSharedValue);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(DataProtection::IsSealed(*stored));
  // The stored text does not contain the secret in clear.
  EXPECT_EQ(stored->find("relay secret"), std::string::npos);
  // Written directly, as a plain value stored before sealing was used.
  ASSERT_EQ(WriteRegString(reg, Hive::kLocalMachine, kClientKey, kHttpPasswordValue, "proxy pw"),
            kErrorSuccess);

  struct Case {
    std::string_view name;
    std::string expected;
  };
  for (const Case& c : {Case{kSharedValue, "relay secret"}, Case{kHttpPasswordValue, "proxy pw"},
                        Case{"Missing", ""}}) {
    std::string value = "left over";
    EXPECT_EQ(ReadProtectedClientValue(reg, m.machine(), c.name, &value), ProtectResult::kOk)
        << c.name;
    EXPECT_EQ(value, c.expected) << c.name;
  }
}

TEST(ProtectedValueTest, ASealedValueThatDoesNotOpenReadsEmpty) {
  TempMachine m;
  TempMachine other;
  SqliteRegistry reg(m.machine());
  SqliteRegistry other_reg(other.machine());
  ASSERT_EQ(WriteProtectedClientValue(other_reg, other.machine(), kSharedValue, "elsewhere"),
            ProtectResult::kOk);
  auto foreign = ReadRegString(other_reg, Hive::kLocalMachine, kClientKey, kSharedValue);
  ASSERT_TRUE(foreign);
  // Sealed on another machine: this machine's key (made here first) does not open it.
  ASSERT_EQ(WriteProtectedClientValue(reg, m.machine(), kHttpPasswordValue, "x"),
            ProtectResult::kOk);
  // Text sealed under the other machine's client key, copied into this registry.
  ASSERT_EQ(WriteRegString(reg, Hive::kLocalMachine, kClientKey, kSharedValue, *foreign),
            kErrorSuccess);
  std::string value = "left over";
  EXPECT_EQ(ReadProtectedClientValue(reg, m.machine(), kSharedValue, &value),
            ProtectResult::kDamaged);
  // The failed open leaves the value empty, not "left over".
  EXPECT_EQ(value, "");
}

TEST(ProtectedValueTest, TheValuesAreSealedUnderTheClientKeyOnly) {
  TempMachine m;
  SqliteRegistry reg(m.machine());
  ASSERT_EQ(WriteProtectedClientValue(reg, m.machine(), kSharedValue, "relay secret"),
            ProtectResult::kOk);
  auto stored = ReadRegString(reg, Hive::kLocalMachine, kClientKey, kSharedValue);
  ASSERT_TRUE(stored);
  std::string plain;
  EXPECT_EQ(DataProtection(m.machine(), ProtectScope::kClient).Open(*stored, &plain),
            ProtectResult::kOk);
  EXPECT_EQ(plain, "relay secret");

  // A value sealed under the administrator's key is not a client value, nor the other way round.
  std::string admin_sealed;
  ASSERT_EQ(DataProtection(m.machine()).Seal("farm key", &admin_sealed), ProtectResult::kOk);
  // The machine key cannot open the client value, because the key and the scope label differ.
  EXPECT_EQ(DataProtection(m.machine()).Open(*stored, &plain), ProtectResult::kDamaged);
  // The reverse case: the machine-sealed text placed where a client value is read.
  ASSERT_EQ(WriteRegString(reg, Hive::kLocalMachine, kClientKey, kHttpPasswordValue, admin_sealed),
            kErrorSuccess);
  std::string value = "left over";
  // The client key fails authentication on it, so the read reports kDamaged.
  EXPECT_EQ(ReadProtectedClientValue(reg, m.machine(), kHttpPasswordValue, &value),
            ProtectResult::kDamaged);
  EXPECT_EQ(value, "");
}

}  // namespace
}  // namespace kavu::platform
