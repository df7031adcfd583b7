// The main window's work on a real machine registry.
#include "affinity/console/affinity_console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/registry/registry_sqlite.h"
#include "shared/affinity_rules.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::morsk {
namespace {

using platform::Hive;
using platform::RegValue;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

class AffinityConsoleTest : public ::testing::Test {
 protected:
  // Every service name yields nullptr, and the beep callback only counts, so tests see beeps
  // through beeps_. "/opt/morsk/morsk" is the path the list shows for keys without a usable path
  // of their own.
  AffinityConsoleTest()
      : reg_(machine_.machine()),
        services_([](const std::string&) { return nullptr; }, clock_),
        console_(reg_, services_, events_, "/opt/morsk/morsk", [this] { ++beeps_; }) {}

  // Any result other than success gives nullopt, so a missing key and a missing value look the
  // same.
  std::optional<RegValue> Value(const std::string& app, const std::string& name) {
    RegValue v;
    if (reg_.QueryValue(Hive::kLocalMachine, AppKey(app), name, &v) != platform::kErrorSuccess) {
      return std::nullopt;
    }
    return v;
  }

  // Writes a one-byte file under the machine root, so a stored path can name a file that exists.
  fs::path MakeFile(const std::string& name) {
    fs::path p = machine_.root() / name;
    std::ofstream(p) << "x";
    return p;
  }

  // The order matters: machine_, clock_, events_ and beeps_ come before the members whose
  // initializers take them.
  kavu::testing::TempMachine machine_;
  platform::SqliteRegistry reg_;
  kavu::testing::FakeClock clock_;
  Services services_;
  kavu::testing::FakeEventLog events_;
  int beeps_ = 0;
  AffinityConsole console_;
};

TEST_F(AffinityConsoleTest, ListsTheRuleKeysWithTheirPathsOrTheConsoleOwn) {
  console_.RefreshAppList();
  EXPECT_TRUE(console_.apps().empty());  // no Apps key at all

  const fs::path tool = MakeFile("tool");
  reg_.CreateKey(Hive::kLocalMachine, AppKey("TOOL"));
  platform::WriteRegString(reg_, Hive::kLocalMachine, AppKey("TOOL"), "Full Path To App",
                           tool.string());
  // The stored path names no file, so this key shows the console's own path, just as a key with no
  // path value does.
  reg_.CreateKey(Hive::kLocalMachine, AppKey("gone.exe"));
  platform::WriteRegString(reg_, Hive::kLocalMachine, AppKey("gone.exe"), "Full Path To App",
                           (machine_.root() / "missing").string());
  reg_.CreateKey(Hive::kLocalMachine, AppKey("BARE.EXE"));
  console_.RefreshAppList();

  // The names as stored, each with its own path at the same position.
  ASSERT_EQ(console_.apps().size(), 3u);
  // The list order is not checked, so each entry is matched by name and its path is read at the
  // same index.
  for (size_t i = 0; i < 3; ++i) {
    const std::string& app = console_.apps()[i];
    const std::string& path = console_.paths()[i];
    // "TOOL" has no extension and is still listed exactly as stored.
    if (app == "TOOL") {
      EXPECT_EQ(path, tool.string());
    } else {
      EXPECT_THAT(app, ::testing::AnyOf("gone.exe", "BARE.EXE"));
      EXPECT_EQ(path, "/opt/morsk/morsk");
    }
  }
  EXPECT_EQ(beeps_, 0);
  EXPECT_TRUE(events_.entries().empty());
}

TEST_F(AffinityConsoleTest, AddingNamesTheKeyAsTheServiceNamesProcessesAndKeepsTheRule) {
  struct Case {
    std::string path;
    std::string key;
  };
  // The key is the file name in upper case. A name with no extension gets ".EXE" appended, and any
  // other extension is kept, so "/opt/app/Game.Exe" becomes "GAME.EXE" and run.sh becomes
  // "RUN.SH".
  for (const Case& c : {Case{"/usr/bin/xterm", "XTERM.EXE"}, Case{"/opt/Tools/run.sh", "RUN.SH"},
                        Case{"/opt/app/Game.Exe", "GAME.EXE"}}) {
    EXPECT_EQ(console_.AddAppKey(c.path), c.key);
    EXPECT_EQ(Value(c.key, "Ignore This App"), RegValue::Dword(1)) << c.path;
    EXPECT_EQ(Value(c.key, "Full Path To App"), RegValue::Sz(c.path)) << c.path;
    for (const char* script : {"Script Name", "Startup Script", "Finish Script"}) {
      EXPECT_EQ(Value(c.key, script), RegValue::Sz("")) << c.path << " " << script;
    }
    // A new key has no AMask, so no affinity rule exists yet.
    EXPECT_EQ(Value(c.key, "AMask"), std::nullopt);
  }

  // Adding again resets the bookkeeping values but leaves the rule alone.
  for (auto [name, value] : {std::pair{"AMask", 6u}, {"AMaskStatic", 1u}, {"Priority", 4u}}) {
    // These writes stand in for a rule set earlier, so the next add can be checked to keep them.
    platform::WriteRegDword(reg_, Hive::kLocalMachine, AppKey("XTERM.EXE"), name, value);
  }
  platform::WriteRegDword(reg_, Hive::kLocalMachine, AppKey("XTERM.EXE"), "Ignore This App", 0);
  platform::WriteRegString(reg_, Hive::kLocalMachine, AppKey("XTERM.EXE"), "Script Name", "a");
  // Another directory with the same file name maps to the same key XTERM.EXE. The add resets
  // Ignore This App, the scripts and the path, and it selects the key without adding a fourth
  // entry.
  console_.AddApplication("/usr/local/bin/xterm");
  EXPECT_EQ(console_.selected(), "XTERM.EXE");
  EXPECT_EQ(Value("XTERM.EXE", "Ignore This App"), RegValue::Dword(1));
  EXPECT_EQ(Value("XTERM.EXE", "Script Name"), RegValue::Sz(""));
  EXPECT_EQ(Value("XTERM.EXE", "Full Path To App"), RegValue::Sz("/usr/local/bin/xterm"));
  EXPECT_EQ(Value("XTERM.EXE", "AMask"), RegValue::Dword(6));
  EXPECT_EQ(Value("XTERM.EXE", "AMaskStatic"), RegValue::Dword(1));
  EXPECT_EQ(Value("XTERM.EXE", "Priority"), RegValue::Dword(4));
  EXPECT_EQ(console_.apps().size(), 3u);
}

TEST_F(AffinityConsoleTest, DeleteAsksForTheSelectedApplicationAndRemovesItsKey) {
  EXPECT_EQ(console_.DeleteQuestion(), "");  // nothing selected: nothing to ask
  const fs::path tool = MakeFile("tool");
  console_.AddApplication(tool.string());
  console_.AddApplication("/usr/bin/other");
  // A key that holds a rule is still deleted as a whole.
  platform::WriteRegDword(reg_, Hive::kLocalMachine, AppKey("TOOL.EXE"), "AMask", 1);
  console_.Select("TOOL.EXE");
  EXPECT_EQ(console_.SelectedPath(), tool.string());
  EXPECT_EQ(console_.DeleteQuestion(), "Delete TOOL.EXE now?");

  console_.DeleteSelected();
  EXPECT_EQ(reg_.OpenKey(Hive::kLocalMachine, AppKey("TOOL.EXE")), platform::kErrorFileNotFound);
  // Deleting clears the selection and takes the key out of the list.
  EXPECT_EQ(console_.selected(), "");
  EXPECT_THAT(console_.apps(), ElementsAre("OTHER.EXE"));

  // A selection that is not in the list has no path and deletes nothing.
  console_.Select("NONE.EXE");
  EXPECT_EQ(console_.SelectedPath(), "");
  console_.DeleteSelected();
  EXPECT_THAT(console_.apps(), ElementsAre("OTHER.EXE"));
}

TEST_F(AffinityConsoleTest, ALegacyValueThatIsNoNumberBeepsAndLogsButTheListIsBuilt) {
  const std::string base(kAffinityBaseKey);
  reg_.CreateKey(Hive::kLocalMachine, base);
  // Both base values are valid DWORDs, so ReadCoreParameters succeeds at first with no beep.
  platform::WriteRegDword(reg_, Hive::kLocalMachine, base, "CPU Stelvo", 3);
  platform::WriteRegDword(reg_, Hive::kLocalMachine, base, "Sleep Duration", 100);
  console_.AddAppKey("/usr/bin/a");
  platform::WriteRegDword(reg_, Hive::kLocalMachine, AppKey("A.EXE"), "Preferred CPU", 25);
  EXPECT_TRUE(console_.ReadCoreParameters());
  EXPECT_EQ(beeps_, 0);

  struct Case {
    std::string key, name;
  };
  for (const Case& c :
       {Case{base, "High Stability Option"}, Case{AppKey("A.EXE"), "Preferred CPU"}}) {
    SCOPED_TRACE(c.name);
    // Counts are taken per case because the beep and event of the earlier case remain.
    const int beeps = beeps_;
    const size_t events = events_.entries().size();
    platform::WriteRegString(reg_, Hive::kLocalMachine, c.key, c.name, "fast");
    console_.RefreshAppList();
    // Each bad value gives one beep and one error event per refresh, and the list is still built.
    EXPECT_EQ(beeps_, beeps + 1);
    ASSERT_EQ(events_.entries().size(), events + 1);
    EXPECT_EQ(events_.Texts().back(), "PELDER|Exception raised when Reading startup parameters");
    EXPECT_EQ(events_.entries().back().type, platform::EventType::kError);
    EXPECT_THAT(console_.apps(), ElementsAre("A.EXE"));
    // Restores a DWORD so the next case sees only its own bad value.
    platform::WriteRegDword(reg_, Hive::kLocalMachine, c.key, c.name, 1);
  }
}

}  // namespace
}  // namespace kavu::morsk
