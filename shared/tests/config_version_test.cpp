/*
 * Checks the config version helpers over the whole unsigned 64-bit range. Parsing accepts only
 * decimal digits, with at most one leading plus, whose value fits. The successor stops at the
 * maximum instead of wrapping. The counter kept in the store is raised in place, and the other
 * lines of its file are kept.
 */
#include "shared/config_version.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "shared/db_file_container.h"
#include "shared/farm_files.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

// The largest ConfigVersion is the upper edge that parsing, NextConfigVersion and
// IncrementConfigVersion are each tested against.
constexpr ConfigVersion kLargest = std::numeric_limits<ConfigVersion>::max();

TEST(ConfigVersionTest, ParsesTheWholeUnsignedRangeAndNothingElse) {
  // Each case pairs a text with the version it must parse to, or with nullopt when it must be
  // refused. Leading zeros and one plus sign are accepted. "18446744073709551616" is one past
  // kLargest, so it must be refused rather than wrap to 0.
  struct Case {
    std::string text;
    std::optional<ConfigVersion> version;
  } cases[] = {
      {"0", 0},
      {"41", 41},
      {"+7", 7},
      {"007", 7},
      {"2147483647", 2147483647u},
      {"2147483648", 2147483648u},
      {"4294967296", 4294967296u},
      {"18446744073709551615", kLargest},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
  };
  // Streaming the text into the failure message makes a failing case name itself.
  for (const Case& c : cases) EXPECT_EQ(ParseConfigVersion(c.text), c.version) << c.text;
}

TEST(ConfigVersionTest, NextStopsAtTheLargest) {
  // The step across 2147483647 shows the result is not held in a signed 32-bit value, and kLargest
  // itself has no successor at all.
  EXPECT_EQ(NextConfigVersion(0), 1u);
  EXPECT_EQ(NextConfigVersion(2147483647u), 2147483648u);
  EXPECT_EQ(NextConfigVersion(kLargest - 1), kLargest);
  EXPECT_EQ(NextConfigVersion(kLargest), std::nullopt);
  // The formatted maximum is the same text the parser accepts as its top case, so the two agree at
  // the edge.
  EXPECT_EQ(FormatConfigVersion(kLargest), "18446744073709551615");
}

// The store's counter is raised through the same unit: past 32 bits as written, and never
// past the largest version, which fails as a counter that is not a number does.
TEST(ConfigVersionTest, IncrementRaisesTheWholeRangeAndRefusesTheLargest) {
  // Each run gets its own fresh store, created first, because no other operation makes one.
  testing::TempDir dir;
  const std::string store = (dir.path() / "kavu.tdb").string();
  ASSERT_EQ(CreateContainer(store), StoreStatus::kOk);
  // Each case seeds the version file with a first line and a "keep" line. A refused increment,
  // whether of the maximum or of a negative number, leaves the text exactly as it was.
  struct Case {
    std::string line;
    VersionChange change;
    std::string after;
  } cases[] = {
      {"2147483647", VersionChange::kDone, "2147483648"},
      {"2147483648", VersionChange::kDone, "2147483649"},
      {"18446744073709551614", VersionChange::kDone, "18446744073709551615"},
      {"18446744073709551615", VersionChange::kInvalid, "18446744073709551615"},
      {"-3", VersionChange::kInvalid, "-3"},
  };
  for (const Case& c : cases) {
    // Replace is used rather than Write because each case overwrites the file the previous case
    // left behind.
    ASSERT_EQ(ReplaceContainerFile(store, kConfigVersionFile, {c.line, "keep"}), StoreStatus::kOk);
    EXPECT_EQ(IncrementConfigVersion(store), c.change) << c.line;
    std::vector<std::string> lines;
    ASSERT_EQ(ReadContainerFile(store, kConfigVersionFile, &lines), StoreStatus::kOk);
    // The second line proves the increment rewrites only the counter line and drops nothing after
    // it.
    EXPECT_EQ(lines, (std::vector<std::string>{c.after, "keep"})) << c.line;
  }
}

}  // namespace
}  // namespace kavu
