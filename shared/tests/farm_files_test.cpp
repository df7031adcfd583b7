/*
 * Tests the farm-file helpers: parsers and formatters for comma-separated application and host
 * lines, server-name matching, defaults for short resource and session files, hex icon data, and
 * helpers that read and change files inside a store container. The parsing tests need no store.
 * For each store test, the fixture's SetUp creates a fresh container in a temporary directory, and
 * Read fails the test unless the named file reads back. One test forks a second process to show
 * that version increments running at the same time in two processes are not lost.
 */
#include "shared/farm_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/db_file_container.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

class FarmFilesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateContainer(store_), StoreStatus::kOk); }
  std::vector<std::string> Read(std::string_view name) {
    std::vector<std::string> lines;
    EXPECT_EQ(ReadContainerFile(store_, name, &lines), StoreStatus::kOk);
    return lines;
  }
  // dir_ must be declared before store_, because members are initialized in declaration order and
  // store_'s initializer uses dir_'s path.
  testing::TempDir dir_;
  std::string store_ = (dir_.path() / "kavu.tdb").string();
};

TEST(FarmFilesTest, AppLineSplitsAtItsFirstThreeCommas) {
  // Only the first three commas split the line, so the icon field keeps its own comma.
  AppEntry e = ParseAppLine("CORP-Sales,151226103000.42,Edit Text,0000010001,00");
  EXPECT_EQ(e.group, "CORP-Sales");
  EXPECT_EQ(e.reference, "151226103000.42");
  EXPECT_EQ(e.description, "Edit Text");
  EXPECT_EQ(e.icon_hex, "0000010001,00");
  // Without an icon the line ends with the comma after the description.
  EXPECT_EQ(FormatAppLine({"Everyone", "151226103000.42", "Edit", ""}),
            "Everyone,151226103000.42,Edit,");
  // Without a comma the whole line is the group and nothing follows it. A leading comma gives an
  // empty group, and everything after that comma is the rest.
  EXPECT_EQ(AppLineGroup("NoComma"), "NoComma");
  EXPECT_EQ(AppLineAfterGroup("NoComma"), "");
  EXPECT_EQ(AppLineAfterGroup(",x,y"), "x,y");
}

TEST(FarmFilesTest, HostLineAsTheConsoleReadsIt) {
  // The line ends in two commas, so group and max sessions are empty and take the defaults
  // "Everyone" and "0".
  HostEntry e = ParseHostLine("TS1,C:\\APPS\\EDIT.EXE,C:\\APPS\\,,");
  EXPECT_EQ(e.server, "TS1");
  EXPECT_EQ(e.command_line, "C:\\APPS\\EDIT.EXE");
  EXPECT_EQ(e.working_directory, "C:\\APPS\\");
  EXPECT_EQ(e.group, "Everyone");
  EXPECT_EQ(e.max_sessions, "0");
  HostEntry full = ParseHostLine("TS2,a.exe,c:\\,CORP-X,5");  // no trailing comma
  EXPECT_EQ(full.group, "CORP-X");
  EXPECT_EQ(full.max_sessions, "5");
  EXPECT_EQ(FormatHostLine({"TS1", "C:\\APPS\\EDIT.EXE", "C:\\APPS\\", "Everyone", "0"}),
            "TS1,C:\\APPS\\EDIT.EXE,C:\\APPS\\,Everyone,0");
}

TEST(FarmFilesTest, OwnServerMatchesWholeNameOrFirstLabelNeverPrefix) {
  struct Case {
    const char* field;
    const char* own;
    bool match;
  };
  // A match ignores case and accepts the own name either as the whole field or as its first
  // dot-separated label. Example: "TS1.corp.local" matches "TS1", but "TS10", "TS1X.corp" and
  // "corp.TS1" do not, and an empty side never matches.
  const Case cases[] = {
      {"TS1", "TS1", true},   {"ts1", "TS1", true},        {"TS1.corp.local", "TS1", true},
      {"TS10", "TS1", false}, {"TS1X.corp", "TS1", false}, {"TS", "TS1", false},
      {"", "TS1", false},     {"TS1", "", false},          {"corp.TS1", "TS1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOwnServerName(c.field, c.own), c.match) << c.field << " vs " << c.own;
  }
  // Only the server field before the first comma is compared.
  EXPECT_TRUE(IsOwnHostLine("ts1,notepad.exe,c:\\,Everyone,0", "TS1"));
  EXPECT_FALSE(IsOwnHostLine("TS10,notepad.exe,c:\\,Everyone,0", "TS1"));
}

TEST(FarmFilesTest, ResourceLinesKeepEachReadersDefault) {
  std::vector<std::string> three = {"1", "0", "10"};
  // The two readers fill missing lines differently: off for the console, on for the service. Only
  // three lines are given, so entries 3 and 4 come from the default.
  ResourceLines console = ResourceLinesFrom(three, MissingResource::kOff);
  ResourceLines service = ResourceLinesFrom(three, MissingResource::kOn);
  EXPECT_FALSE(ResourceExactlyOn(console[3]));
  EXPECT_FALSE(ResourceExactlyOn(console[4]));
  EXPECT_TRUE(ResourceFirstCharOn(service[3]));
  EXPECT_TRUE(ResourceFirstCharOn(service[4]));
  // "10" is on for a factor but not exactly on.
  EXPECT_TRUE(ResourceFirstCharOn(service[2]));
  EXPECT_FALSE(ResourceExactlyOn(service[2]));
  EXPECT_FALSE(ResourceFirstCharOn(""));
  // With no lines at all, every entry takes the default.
  ResourceLines missing_file = ResourceLinesFrom({}, MissingResource::kOn);
  for (const std::string& line : missing_file) EXPECT_EQ(line, "1");
}

TEST(FarmFilesTest, SessionSettingsAsTheServiceReadsThem) {
  struct Case {
    std::vector<std::string> lines;
    char mode;
    std::string relay, flags;
  };
  const std::vector<Case> cases = {
      {{"3", "1", "relay.corp:8443", "1", "1", "1"}, '3', "relay.corp:8443", "111"},
      {{"4x", "0", "relay.corp", "1", "", "0"}, '4', "relay.corp:443", "100"},
      {{"5", "0", "", "", "", ""}, '0', ":443", "000"},
      {{"a"}, '0', ":443", "000"},
      {{""}, '0', ":443", "000"},
      {{}, '0', ":443", "000"},
  };
  for (const Case& c : cases) {
    SessionSettings s = SessionSettingsFrom(c.lines);
    EXPECT_EQ(ServiceWindowMode(s), c.mode);
    EXPECT_EQ(ServiceRelayAddress(s), c.relay);
    EXPECT_EQ(ServiceDeviceFlags(s), c.flags);
  }
  // The console differs from the service: an empty address stays empty instead of becoming ":443",
  // and an address that already has a port keeps it.
  EXPECT_EQ(ConsoleRelayAddress(""), "");
  EXPECT_EQ(ConsoleRelayAddress("relay"), "relay:443");
  EXPECT_EQ(ConsoleRelayAddress("relay:80"), "relay:80");
}

TEST_F(FarmFilesStoreTest, IncrementKeepsFurtherLinesAndNeverCreatesTheFile) {
  // Before the version file exists, an increment reports kMissing and does not create the file,
  // and reading the version gives "n/a".
  EXPECT_EQ(IncrementConfigVersion(store_), VersionChange::kMissing);
  EXPECT_NE(ContainerFileExists(store_, kConfigVersionFile), StoreStatus::kOk);
  EXPECT_EQ(ReadConfigVersion(store_), "n/a");

  // Written under its literal name. The reads below through kConfigVersionFile show that it is the
  // same file. Only the first line is raised: 41 becomes 42 and "second" stays.
  ASSERT_EQ(WriteContainerFile(store_, "sl_flag.cnf", {"41", "second"}), StoreStatus::kOk);
  EXPECT_EQ(IncrementConfigVersion(store_), VersionChange::kDone);
  EXPECT_EQ(Read(kConfigVersionFile), (std::vector<std::string>{"42", "second"}));
  EXPECT_EQ(ReadConfigVersion(store_), "42");

  // A non-numeric first line, an empty file and an empty first line are each refused as kInvalid
  // and left exactly as they were.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"x1", "keep"}, std::vector<std::string>{},
        std::vector<std::string>{""}}) {
    ASSERT_EQ(ReplaceContainerFile(store_, kConfigVersionFile, bad), StoreStatus::kOk);
    EXPECT_EQ(IncrementConfigVersion(store_), VersionChange::kInvalid);
    EXPECT_EQ(Read(kConfigVersionFile), bad);
  }
}

// Two processes raising the counter at once lose no step: each raise is one transaction.
TEST_F(FarmFilesStoreTest, ConcurrentIncrementsFromTwoProcessesAllCount) {
  // The second line checks that increments running at the same time keep the later lines too.
  ASSERT_EQ(WriteContainerFile(store_, kConfigVersionFile, {"0", "keep"}), StoreStatus::kOk);
  constexpr int kEach = 40;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports its failures only through its exit status. It uses _exit so that it skips
  // the test framework's teardown and static destructors in the forked copy.
  if (child == 0) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      if (IncrementConfigVersion(store_) != VersionChange::kDone) ++failures;
    }
    _exit(failures == 0 ? 0 : 1);
  }
  int failures = 0;
  for (int i = 0; i < kEach; ++i) {
    if (IncrementConfigVersion(store_) != VersionChange::kDone) ++failures;
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures, 0);
  // Each process adds 40, so any lost update would leave less than 80.
  EXPECT_EQ(Read(kConfigVersionFile),
            (std::vector<std::string>{std::to_string(2 * kEach), "keep"}));
}

TEST_F(FarmFilesStoreTest, ServerListsAndAlternateNames) {
  // Both lists are empty while their files are absent.
  EXPECT_TRUE(ReadServerList(store_).empty());
  EXPECT_TRUE(ReadAlternateNames(store_).empty());
  ASSERT_EQ(WriteContainerFile(store_, kServerListFile, {"TS1", "TS2", "TS3"}), StoreStatus::kOk);
  ASSERT_EQ(WriteContainerFile(store_, kAlternateServersFile, {"ts1.example.net"}),
            StoreStatus::kOk);
  std::vector<std::string> servers = ReadServerList(store_);
  std::vector<std::string> alternates = ReadAlternateNames(store_);
  // FindServer ignores case, matches whole names only and returns the index. AlternateNameAt gives
  // "" past the end instead of failing.
  EXPECT_EQ(FindServer(servers, "ts2"), std::optional<size_t>(1));
  EXPECT_EQ(FindServer(servers, "TS"), std::nullopt);
  EXPECT_EQ(AlternateNameAt(alternates, 0), "ts1.example.net");
  EXPECT_EQ(AlternateNameAt(alternates, 2), "");
}

TEST(FarmFilesTest, IconHex) {
  // Hex digits of either case decode in pairs. A trailing odd digit is dropped, input with a
  // non-hex character gives an empty result, and encoding writes upper case.
  EXPECT_EQ(IconBytesFromHex("00ff1A"), (std::vector<uint8_t>{0x00, 0xFF, 0x1A}));
  EXPECT_EQ(IconBytesFromHex("00FF1a"), IconBytesFromHex("00ff1A"));
  EXPECT_EQ(IconBytesFromHex("ABC"), (std::vector<uint8_t>{0xAB}));  // odd digit ignored
  EXPECT_TRUE(IconBytesFromHex("icon data").empty());
  EXPECT_TRUE(IconBytesFromHex("").empty());
  EXPECT_EQ(IconHexFromBytes({0x00, 0x0A, 0xFF}), "000AFF");
}

TEST_F(FarmFilesStoreTest, ReferenceIsTimeAndNumberAndAvoidsTakenNames) {
  // tm_mon is zero-based and tm_year counts from 1900, so 11 prints as 12 and 126 as 26. The
  // reference is ddmmyyhhmmss, then a dot and the number without padding.
  std::tm t{};
  t.tm_mday = 15;
  t.tm_mon = 11;
  t.tm_year = 126;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(FormatApplicationReference(t, 0), "151226090507.0");
  EXPECT_EQ(FormatApplicationReference(t, 9999), "151226090507.9999");
  ASSERT_EQ(WriteContainerFile(store_, HostsFileName("151226090507.5"), {"TS1"}), StoreStatus::kOk);
  // The first draw, 5, names a reference whose hosts file already exists, so the chooser draws
  // again. The second 5 is still taken and 77 is free, so exactly three draws are used.
  int draws[] = {5, 5, 77};
  int next = 0;
  EXPECT_EQ(ChooseApplicationReference(
                store_, [&] { return t; }, [&] { return draws[next++]; }),
            "151226090507.77");
  EXPECT_EQ(next, 3);
  // With the largest number shown, the hosts file name is 24 characters long.
  EXPECT_EQ(HostsFileName("151226090507.9999").size(), 24u);
}

}  // namespace
}  // namespace kavu
