/*
 * Checks the 256-bit digest helper against fixed vectors, then the credential cache: reading a
 * record in the older hex encoding, saving sealed records, clearing them, and looking them up by
 * account and machine. Each fixture test runs on a temporary machine named WS1 with KAVU_USER set
 * for the test's duration, and records live in a fake registry. Record names ignore letter case.
 * Reading a sealed record depends on the KAVU_USER value current at read time, which the last test
 * shows by switching it between save and read.
 */
#include "client/credential_cache.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "client/ripemd256.h"
#include "platform/protect/data_protection.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::client {
namespace {

using platform::Hive;

// Renders each byte as two lowercase hex digits, padded so a byte of 10 becomes "0a", giving 64
// characters for a 32-byte digest; the three-char buffer leaves room for snprintf's terminator.
std::string Hex(const std::array<uint8_t, 32>& digest) {
  std::string out;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

TEST(Ripemd256Test, MatchesThePublishedVectors) {
  struct Case {
    std::string text;
    std::string digest;
  };
  for (const Case& c : std::vector<Case>{
           {"", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
           {"a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
           {"abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
           {"message digest", "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
       }) {
    // Streaming the input text labels a failing case, since the empty string and short texts share
    // one loop.
    EXPECT_EQ(Hex(Ripemd256(c.text)), c.digest) << c.text;
  }
  // Padding that spills into a second block.
  EXPECT_NE(Hex(Ripemd256(std::string(56, 'x'))), Hex(Ripemd256(std::string(55, 'x'))));
}

class CredentialCacheTest : public ::testing::Test {
 protected:
  static platform::MachineConfig Workstation() {
    platform::MachineConfig c = testing::TempMachine::DefaultConfig();
    c.name = "WS1";
    c.kind = "workstation";
    return c;
  }
  // Overwrites any KAVU_USER already set, so the saving and reading user is fixed; TearDown
  // removes it even after a test changed it mid-way.
  void SetUp() override { ::setenv("KAVU_USER", "alice", 1); }
  void TearDown() override { ::unsetenv("KAVU_USER"); }

  // Built from Workstation(), so "WS1" is the machine name that record names and keys in these
  // tests must match.
  testing::TempMachine m_{Workstation()};
  testing::FakeRegistry reg_;
  ClientLog log_;
  const Account alice_{"alice", "Farm"};
};

TEST_F(CredentialCacheTest, ReadsARecordOfTheOlderEncoding) {
  // Blowfish-CBC (zero IV, PKCS#7) of "Pa55word!" under RIPEMD-256("FARMALICE" "WS1"), made
  // with another Blowfish implementation.
  const std::string record = "77922F1BD1DE5012C1D4EA45DD54276E";
  // The encryption is deterministic, so encrypting the same text, account key and machine again
  // must give exactly the stored hex record.
  EXPECT_EQ(EncryptCacheText("Pa55word!", "FARMALICE", "WS1"), record);
  EXPECT_EQ(DecryptCacheText(record, "FARMALICE", "WS1"), "Pa55word!");
  // Only the machine name differs, which changes the key; the result is nullopt rather than some
  // other text.
  EXPECT_EQ(DecryptCacheText(record, "FARMALICE", "WS2"), std::nullopt);
  // A record cut to its first eight hex characters is rejected, not partly decoded.
  EXPECT_EQ(DecryptCacheText("77922F1B", "FARMALICE", "WS1"), std::nullopt);

  ASSERT_EQ(reg_.CreateKey(Hive::kLocalMachine, kCacheKey), 0);
  ASSERT_EQ(reg_.SetValue(Hive::kLocalMachine, kCacheKey, CacheRecordName(alice_, "WS1"),
                          platform::RegValue::Sz(record)),
            0);
  // The record sits in the machine hive in the older form, and the account is given in other
  // letter cases; the read must still find and decode it.
  EXPECT_EQ(ReadCachedPassword(reg_, m_.machine(), {"ALICE", "farm"}), "Pa55word!");
}

TEST_F(CredentialCacheTest, SavesTheNewFormAndClearsOnlyCacheRecords) {
  // The record's name depends neither on letter case nor on the password.
  EXPECT_EQ(CacheRecordName({"ALICE", "farm"}, "WS1"), CacheRecordName(alice_, "WS1"));
  EXPECT_NE(CacheRecordName(alice_, "WS1"), CacheRecordName({"bob", "Farm"}, "WS1"));
  // Runs the whole save, read and clear cycle once with the alternate-logon value off ("0") and
  // once on ("1"), each on a fresh registry.
  for (std::string alternate : {"0", "1"}) {
    testing::FakeRegistry reg;
    ASSERT_EQ(platform::WriteRegString(reg, Hive::kLocalMachine, platform::kClientKey,
                                       kAlternateLogonValue, alternate),
              0);
    // With alternate logon on, the record is expected in the current-user hive; otherwise in the
    // machine hive.
    Hive hive = alternate == "1" ? Hive::kCurrentUser : Hive::kLocalMachine;
    ASSERT_TRUE(SaveCredentials(reg, m_.machine(), alice_, "Pa55word!", log_));
    EXPECT_EQ(GetAlternateUser(reg), alice_);
    auto stored = platform::ReadRegString(reg, hive, kCacheKey, CacheRecordName(alice_, "WS1"));
    ASSERT_TRUE(stored) << alternate;
    // New saves are sealed, not the older hex form, and the password text must not appear anywhere
    // in the stored value.
    EXPECT_TRUE(platform::DataProtection::IsSealed(*stored));
    EXPECT_EQ(stored->find("Pa55word"), std::string::npos);
    EXPECT_EQ(ReadCachedPassword(reg, m_.machine(), alice_), "Pa55word!");

    // Session markers and start requests share the key.
    ASSERT_EQ(platform::WriteRegString(reg, hive, kCacheKey, "TS1", "1"), 0);
    ASSERT_EQ(platform::WriteRegString(reg, hive, kCacheKey, "TS1_exec", "notepad.exe|C:\\"), 0);
    // The key now holds the password record plus two unrelated values; clearing must remove only
    // the first.
    ClearCredentialCache(reg);
    EXPECT_EQ(ReadCachedPassword(reg, m_.machine(), alice_), std::nullopt);
    EXPECT_TRUE(platform::ReadRegString(reg, hive, kCacheKey, "TS1"));
    EXPECT_TRUE(platform::ReadRegString(reg, hive, kCacheKey, "TS1_exec"));
  }
}

// Saves while KAVU_USER is the fixture's user, then changes the variable; the same account's
// record must then read as nullopt.
TEST_F(CredentialCacheTest, AnotherUsersKeyDoesNotOpenTheRecord) {
  ASSERT_TRUE(SaveCredentials(reg_, m_.machine(), alice_, "Pa55word!", log_));
  ::setenv("KAVU_USER", "mallory", 1);
  EXPECT_EQ(ReadCachedPassword(reg_, m_.machine(), alice_), std::nullopt);
}

}  // namespace
}  // namespace kavu::client
