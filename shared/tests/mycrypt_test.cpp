/*
 * Tests scrambling and unscrambling, the hex readers HexToInt and HexBytes, and two registry
 * reads: the machine name and the farm logon key.
 */
#include "shared/mycrypt.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/registry/registry_sqlite.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

using platform::Hive;

// The scrambled bytes, keyed back, for checking the layout.
std::string Unkeyed(std::string_view key, const std::string& scrambled) {
  // Drops the dashes, reads the hex digits in pairs and XORs each byte with the key byte at the
  // same position, cycling through the key. The i + 1 < size test skips a trailing single digit.
  std::string digits;
  for (char c : scrambled) {
    if (c != '-') digits += c;
  }
  std::string bytes;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16) ^
                               static_cast<unsigned char>(key[(i / 2) % key.size()]));
  }
  return bytes;
}

TEST(ScrambleTest, RoundTripsAndKeepsTheLayout) {
  const std::string texts[] = {"",
                               "a",
                               "ab",
                               "abc",
                               "abcd",
                               "user\x01pass",
                               "\x7f\x80\xff",
                               "p@ss w0rd;-",
                               std::string(301, 'q')};
  for (std::string_view key : {"JQV", "K", "A-MUCH-LONGER-KEY-THAN-TEXT"}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::string(key) + " / " + text);
      std::string s = Scramble(key, text);
      EXPECT_EQ(Unscramble(key, s), text);

      // The text plus 3 marker and fill bytes when its length is odd, or plus 4 when even, so the
      // byte count is always even. "ab" gives 6 bytes, 12 hex digits in three groups of four with
      // two dashes: 14 characters.
      size_t bytes = text.size() % 2 == 1 ? text.size() + 3 : text.size() + 4;
      EXPECT_EQ(s.size(), 2 * bytes + (bytes / 2 - 1));
      EXPECT_TRUE(std::regex_match(s, std::regex("[0-9A-F]{4}(-[0-9A-F]{4})*"))) << s;

      // fill letter, 31, the text, 30, and a second fill letter when the text is even.
      std::string plain = Unkeyed(key, s);
      ASSERT_EQ(plain.size(), bytes);
      EXPECT_GE(plain[0], 'A');
      EXPECT_LE(plain[0], 'Y');
      EXPECT_EQ(plain[1], 31);
      EXPECT_EQ(plain.substr(2, text.size()), text);
      EXPECT_EQ(plain[2 + text.size()], 30);
      if (text.size() % 2 == 0) {
        EXPECT_GE(plain.back(), 'A');
        EXPECT_LE(plain.back(), 'Y');
      }
    }
  }
}

TEST(ScrambleTest, KnownBytesAndRandomFill) {
  // "hi" under JQV: fill, 31^Q = 4E, h^V = 3E, i^J = 23, 30^Q = 4F, fill.
  std::set<std::string> outputs;
  std::set<char> letters;
  for (int i = 0; i < 200; ++i) {
    std::string s = Scramble("JQV", "hi");
    // The pattern fixes every byte except the two fill letters, and the 200 runs must produce more
    // than one distinct output.
    EXPECT_TRUE(std::regex_match(s, std::regex("[0-9A-F]{2}4E-3E23-4F[0-9A-F]{2}"))) << s;
    outputs.insert(s);
    std::string plain = Unkeyed("JQV", s);
    letters.insert(plain.front());
    letters.insert(plain.back());
  }
  EXPECT_GT(outputs.size(), 1u);
  EXPECT_GE(*letters.begin(), 'A');
  EXPECT_LE(*letters.rbegin(), 'Y');
  // Both fill letters of every run are collected, so more than 10 distinct letters shows that the
  // fill is not stuck on a few values.
  EXPECT_GT(letters.size(), 10u);  // the fill is spread over the range
}

TEST(UnscrambleTest, AcceptsAnySeparatorsAndOddInput) {
  struct Case {
    const char* scrambled;
    const char* text;
  } cases[] = {
      {"0B4E-3E23-4F14", "hi"},
      {"0B4E3E234F14", "hi"},
      {"0B-4E3E-23-4F-14", "hi"},
      {"-0b4e-3e23-4f14-", "hi"},
      {"0B4E3E234F1", "hi"},  // a last single digit is a value of its own
      {"0B4E3E23", "hi"},     // no end marker: everything after the start is kept
      {"0B4E", ""},
      {"", ""},
      {"3E23", ""},  // no marker met
      {"ZZ4E3E23", "hi"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Unscramble("JQV", c.scrambled), c.text) << c.scrambled;
  }
  // A different key does not give the text back.
  EXPECT_NE(Unscramble("ABC", Scramble("JQV", "secret")), "secret");
}

// A non-hex character counts as -1 in place of a digit, in wrapping 32-bit arithmetic: "1G" is
// 1*16 - 1 = 15, "G1" is -1*16 + 1 = -15, and empty text is 0.
TEST(HexToIntTest, ConvertsDigitsAndCountsOthersAsMinusOne) {
  struct Case {
    std::string text;
    int32_t value;
  } cases[] = {
      {"ff", 255},
      {"FF", 255},
      {"", 0},
      {"g", -1},
      {"-", -1},
      {std::string(1, '\0'), -1},
      {"1G", 15},
      {"G1", -15},
      {"7FFFFFFF", 2147483647},
      {"80000000", -2147483647 - 1},
      {"FFFFFFFF", -1},
      {"100000001", 1},  // 32-bit arithmetic wraps
      {"0123456789abcdef", static_cast<int32_t>(0x89ABCDEFu)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexToInt(c.text), c.value) << ::testing::PrintToString(c.text);
  }
  // Only the given characters are read, not what follows them in memory.
  EXPECT_EQ(HexToInt(std::string_view("12FF", 2)), 0x12);
}

// Each pair goes through the same arithmetic, keeping the low 8 bits: "zz" gives -17, which is
// 0xEF. The NUL in the last case stands alone and counts as -1, giving 0xFF.
TEST(HexBytesTest, ReadsEachPairAsHexToIntDoes) {
  struct Case {
    std::string hex;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"0a", "\x0a"},
      {"A0ff", "\xa0\xff"},
      {"abc", "\xab\x0c"},  // a last single digit alone
      {"1z", "\x0f"},       // 1 * 16 - 1
      {"z1", "\xf1"},       // -1 * 16 + 1
      {"zz", "\xef"},       // -1 * 16 - 1
      {std::string("00", 2) + std::string(1, '\0'), std::string(1, '\0') + "\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexBytes(c.hex), c.bytes) << ::testing::PrintToString(c.hex);
  }
}

TEST(MachineNameTest, ReadsTheComputerName) {
  testing::FakeRegistry fake;
  // An empty registry gives an empty name, while the temporary machine's own registry names it
  // TS1.
  EXPECT_EQ(GetMachineName(fake), "");
  ASSERT_EQ(platform::WriteRegString(fake, Hive::kLocalMachine, platform::kComputerNameKey,
                                     "ComputerName", "Ts-One"),
            platform::kErrorSuccess);
  EXPECT_EQ(GetMachineName(fake), "Ts-One");

  testing::TempMachine machine;
  platform::SqliteRegistry registry(machine.machine());
  EXPECT_EQ(GetMachineName(registry), "TS1");
}

TEST(FarmLogonKeyTest, DefaultsToJqv) {
  testing::FakeRegistry fake;
  // An unset value and an empty one both fall back to "JQV"; any other value is returned as
  // written.
  EXPECT_EQ(FarmLogonKey(fake), "JQV");
  ASSERT_EQ(platform::WriteRegString(fake, Hive::kLocalMachine, platform::kLocalParamsKey,
                                     "FarmLogonKey", ""),
            platform::kErrorSuccess);
  EXPECT_EQ(FarmLogonKey(fake), "JQV");
  ASSERT_EQ(platform::WriteRegString(fake, Hive::kLocalMachine, platform::kLocalParamsKey,
                                     "FarmLogonKey", "XKCD"),
            platform::kErrorSuccess);
  EXPECT_EQ(FarmLogonKey(fake), "XKCD");
}

}  // namespace
}  // namespace kavu
