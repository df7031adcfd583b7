/*
 * Tests LoadLogonSettings, which reads a positional settings file from a container store plus the
 * NoSplash registry value. Before each test the fixture creates an empty container in a temporary
 * directory. Write replaces the settings file, and Load reads everything back with the last
 * argument false.
 */
#include "shared/global_unit.h"

#include <gtest/gtest.h>

#include "shared/db_file_container.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

class GlobalUnitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateContainer(store_), StoreStatus::kOk); }
  LogonSettings Load() { return LoadLogonSettings(store_, registry_, false); }
  void Write(const std::vector<std::string>& lines) {
    ASSERT_EQ(ReplaceContainerFile(store_, kLogonSettingsFile, lines), StoreStatus::kOk);
  }
  testing::TempDir dir_;
  // dir_ is declared before store_, and members are built in declaration order, so the directory
  // exists when its path is taken.
  std::string store_ = (dir_.path() / "kavu.tdb").string();
  testing::FakeRegistry registry_;
};

TEST_F(GlobalUnitTest, FirstStartWritesTheDefaultsAndReadsThemBack) {
  LogonSettings s = Load();
  std::vector<std::string> lines;
  ASSERT_EQ(ReadContainerFile(store_, "BRAX_DEFAULT.CNF", &lines), StoreStatus::kOk);
  EXPECT_EQ(lines, DefaultLogonSettingsLines());
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(s.number0, 99);
  EXPECT_EQ(s.default_published_app, "");
  EXPECT_EQ(s.scanning_text, "Default Scanning Message");
  EXPECT_FALSE(s.debug);
  EXPECT_TRUE(s.interactive && s.initial_program && s.published);
  EXPECT_TRUE(s.show_information_window);
  // An existing file is not written again.
  Write({"1", "2", "App"});
  Load();
  ASSERT_EQ(ReadContainerFile(store_, kLogonSettingsFile, &lines), StoreStatus::kOk);
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(GlobalUnitTest, ShortFileReadsMissingLinesAsEmpty) {
  Write({"99", "99", "Notepad"});
  LogonSettings s = Load();
  // An app name without a leading "#" gets one added, while "#Word" below keeps its single "#".
  EXPECT_EQ(s.default_published_app, "#Notepad");
  EXPECT_EQ(s.scanning_text, "");
  EXPECT_FALSE(s.interactive || s.initial_program || s.published);
}

TEST_F(GlobalUnitTest, LinesByPosition) {
  std::vector<std::string> lines = DefaultLogonSettingsLines();
  // Zero-based positions: "on" in lower case still turns a flag on, but " ON" with a leading space
  // and "OFF" leave flags off.
  lines[2] = "#Word";
  lines[7] = "on";
  lines[9] = "on";
  lines[10] = " ON";
  lines[11] = "OFF";
  Write(lines);
  LogonSettings s = Load();
  EXPECT_EQ(s.default_published_app, "#Word");
  EXPECT_TRUE(s.debug);
  EXPECT_EQ(s.debug_file, "BRAX.DBG");
  EXPECT_TRUE(s.interactive);
  EXPECT_FALSE(s.initial_program);
  EXPECT_FALSE(s.published);
}

TEST_F(GlobalUnitTest, BadNumberEndsTheReadingThere) {
  std::vector<std::string> lines = DefaultLogonSettingsLines();
  // A bad number on the first line stops the reading, so the custom text and the OFF further down
  // are ignored and the built-in values stay.
  lines[0] = "abc";
  lines[4] = "Custom";
  lines[9] = "OFF";
  Write(lines);
  LogonSettings s = Load();
  EXPECT_EQ(s.scanning_text, "Scanning Servers For This User Account.. Please Wait..");
  EXPECT_TRUE(s.interactive);
  lines[0] = "7";
  // "1x" counts as bad too: number0 keeps the 7 read before it, but nothing after is applied.
  lines[1] = "1x";
  Write(lines);
  s = Load();
  EXPECT_EQ(s.number0, 7);
  EXPECT_EQ(s.scanning_text, "Scanning Servers For This User Account.. Please Wait..");
}

TEST_F(GlobalUnitTest, NoSplashOnlyWhenOne) {
  // Only exactly "1" hides the window; "0", empty and "yes" all leave it shown.
  const std::pair<const char*, bool> cases[] = {
      {"1", false}, {"0", true}, {"", true}, {"yes", true}};
  for (const auto& [value, shown] : cases) {
    platform::WriteRegString(registry_, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                             "NoSplash", value);
    EXPECT_EQ(Load().show_information_window, shown) << value;
  }
}

TEST(GlobalUnitNoStoreTest, MissingStoreKeepsBuiltInValues) {
  testing::TempDir dir;
  testing::FakeRegistry registry;
  std::string store = (dir.path() / "none" / "kavu.tdb").string();
  // The store's directory does not exist, so the built-in values come back and no store file is
  // created.
  LogonSettings s = LoadLogonSettings(store, registry, true);
  EXPECT_TRUE(s.windows_xp);
  EXPECT_EQ(s.scanning_text, "Scanning Servers For This User Account.. Please Wait..");
  EXPECT_TRUE(s.interactive);
  EXPECT_FALSE(std::filesystem::exists(store));
}

}  // namespace
}  // namespace kavu
