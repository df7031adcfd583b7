/*
 * Tests the client's entry point. It covers how the first arguments pick a mode, the administrator
 * check, and file-type registration in both the registry and the desktop's own files. It also runs
 * the built program as a child process on an emulated workstation beside an emulated farm. The
 * fixture writes the farm's server, application and extension lists, starts its daemon, and points
 * the workstation's hosts file and registry at TS1, so every run sees one server it can reach.
 */
#include "client/program_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "client/client_settings.h"
#include "client/find_host.h"
#include "client/tests/dripping_peer.h"
#include "client/tests/test_addresses.h"
#include "platform/accounts/account_store.h"
#include "platform/net/hosts_resolver.h"
#include "platform/registry/registry_sqlite.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Hive;

TEST(ProgramEntryTest, TheFirstArgumentsChooseTheMode) {
  struct Case {
    std::vector<std::string> args;
    EntryMode mode;
    std::string title;
    bool admin_tabs;
  };
  const std::string config = "Kavu Seamless RDP Client";
  // Mode words match only in capitals, while /CONFIG opens the admin tabs in any case. A lowercase
  // "silent" falls back to the visible folder build, and RDP without a launch file ends.
  for (const Case& c : std::vector<Case>{
           {{}, EntryMode::kConfiguration, config, false},
           {{"/CONFIG"}, EntryMode::kConfiguration, config, true},
           {{"/config"}, EntryMode::kConfiguration, config, true},
           {{"ASSOCME"}, EntryMode::kAssociate, "", false},
           {{"assocme"}, EntryMode::kEnd, "", false},
           {{"MAKEFOLDER"}, EntryMode::kMakeFolder, "Locating Kavu Applications", false},
           {{"makefolder"}, EntryMode::kEnd, "", false},
           {{"MAKEFOLDER", "SILENT"}, EntryMode::kMakeFolderSilent, "", false},
           {{"MAKEFOLDER", "silent"}, EntryMode::kMakeFolder, "Locating Kavu Applications", false},
           {{"FINDHOST"}, EntryMode::kFindHost, "Locating Kavu Servers", false},
           {{"RDP"}, EntryMode::kEnd, "", false},
           {{"RDP", "a.TAVIK"}, EntryMode::kSession, "", false},
           {{"RDP", "a.TAVIK", "letter.doc"}, EntryMode::kSession, "", false},
           {{"/HELP"}, EntryMode::kEnd, "", false},
       }) {
    std::string shown;
    // Joins the arguments, each followed by a space, e.g. "RDP a.TAVIK ".
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Entry e = ChooseEntry(c.args);
    EXPECT_EQ(e.mode, c.mode);
    EXPECT_EQ(e.title, c.title);
    EXPECT_EQ(e.admin_tabs, c.admin_tabs);
    if (e.mode == EntryMode::kSession) {
      EXPECT_EQ(e.launch_file, "a.TAVIK");
      // The document is the third argument, or empty when there are only two.
      EXPECT_EQ(e.document, c.args.size() > 2 ? c.args[2] : "");
    }
  }
}

TEST(ProgramEntryTest, AnAdministratorIsInTheAdministratorsGroupWhereverItStands) {
  testing::TempMachine m;
  platform::AccountStore accounts(m.machine(), 1);
  for (const char* user : {"dave", "eve"}) ASSERT_TRUE(accounts.AddUser(user, "pw"));
  // Far more groups than a small fixed buffer would hold, the one that counts last.
  for (int i = 0; i < 60; ++i) {
    std::string group = "Project Group Number " + std::to_string(i);
    ASSERT_TRUE(accounts.AddGroup(group));
    ASSERT_TRUE(accounts.AddMember(group, "dave"));
    ASSERT_TRUE(accounts.AddMember(group, "eve"));
  }
  ASSERT_TRUE(accounts.AddGroup("Administrators"));
  ASSERT_TRUE(accounts.AddMember("Administrators", "dave"));
  struct Case {
    std::string user;
    bool admin;
  };
  // Names match regardless of case, and root counts as an administrator without being a member. A
  // user with no account is not one.
  for (const Case& c : std::vector<Case>{
           {"dave", true}, {"DAVE", true}, {"eve", false}, {"root", true}, {"nobody", false}}) {
    EXPECT_EQ(IsAdministrator(m.machine(), c.user), c.admin) << c.user;
  }
}

TEST(ProgramEntryTest, AssocmeRegistersTheLaunchFileTypeBothWays) {
  testing::TempMachine m;
  testing::FakeRegistry reg;
  ClientLog log;
  std::string clsid = std::string(kLaunchFileClsid);
  // A CLSID key is planted before registration; the not-found check below shows that registration
  // removes it.
  ASSERT_EQ(
      platform::WriteRegString(reg, Hive::kClassesRoot, "CLSID\\" + clsid + "\\Inproc", "", "old"),
      0);
  fs::path program = m.root() / "Program Files/Kavu/tavik";
  RegisterFileType(reg, m.machine(), program, log);

  // The program path and the %1 argument are each quoted, so paths with spaces stay single
  // arguments.
  std::string command = "\"" + program.string() + "\" RDP \"%1\"";
  struct Case {
    std::string key, name, value;
  };
  for (const Case& c : std::vector<Case>{
           {"Applications\\TAVIK.EXE\\Shell\\Open\\Command", "", command},
           {"TAVIK", "", "Kavu Seamless RDP File"},
           {"TAVIK\\DefaultIcon", "", program.string() + ",0"},
           {"TAVIK\\shell\\open\\command", "", command},
           {"TAVIK\\CLSID", "", clsid},
           {".TAVIK", "", "TAVIK"},
           {".TAVIK", "Content Type", "text/x-tavik"},
           {".TAVIK", "ProdID", "TAVIK"},
           {".TAVIK\\PersistentHandler", "", clsid},
       }) {
    EXPECT_EQ(platform::ReadRegString(reg, Hive::kClassesRoot, c.key, c.name), c.value)
        << c.key << " " << c.name;
  }
  platform::RegValue flags;
  ASSERT_EQ(reg.QueryValue(Hive::kClassesRoot, "TAVIK", "EditFlags", &flags), 0);
  // EditFlags is stored as a four-byte binary value, not as a string.
  EXPECT_EQ(flags, platform::RegValue::Binary({0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(reg.OpenKey(Hive::kClassesRoot, ".TAVIK\\OpenWith\\TAVIK.EXE"), 0);
  EXPECT_EQ(reg.OpenKey(Hive::kClassesRoot, "CLSID\\" + clsid), platform::kErrorFileNotFound);

  // The desktop's side: a type for .tavik files, machine-wide, and the entry that opens them.
  fs::path data = platform::MachineShellDataDirectory(m.machine());
  EXPECT_NE(testing::ReadFileText(data / "mime/globs2").find("text/x-tavik:*.tavik"),
            std::string::npos);
  fs::path handler = data / "applications/tavik.desktop";
  // The handler must pass desktop-file-validate with no output at all, so warnings fail too.
  testing::RunResult valid = testing::RunProgram({"/usr/bin/desktop-file-validate", handler});
  EXPECT_EQ(valid.exit_code, 0) << valid.output;
  EXPECT_EQ(valid.output, "");
  auto keys = platform::ReadDesktopEntryKeys(handler);
  ASSERT_TRUE(keys);
  std::map<std::string, std::string> values(keys->begin(), keys->end());
  EXPECT_EQ(values["MimeType"], "text/x-tavik;");
  // The Exec line must expand to exactly the program, "RDP" and the file's path.
  EXPECT_EQ(platform::ParseExecLine(values["Exec"], {"/tmp/x.tavik"}),
            (std::vector<std::string>{program.string(), "RDP", "/tmp/x.tavik"}));
}

// The program itself on an emulated workstation beside a real farm.
class TavikProgramTest : public ::testing::Test {
 protected:
  TavikProgramTest() : farm_(1) {}
  void SetUp() override {
    // The extension list ties bmp to application 1.2, the one named Paint.
    farm_.Write(1, {{"BRAX_SVR.TXT", {"TS1"}},
                    {"APPS.VLX", {"Everyone,1.1,Notes,", "Everyone,1.2,Paint,"}},
                    {"SL_1.2.XTN", {"bmp"}}});
    ASSERT_TRUE(farm_.StartDronel(1));
    platform::MachineConfig config;
    config.name = "WS1";
    config.address = farm_.Address(21);
    config.kind = "workstation";
    ws_ = std::make_unique<platform::Machine>(testing::MachineIn(farm_.dir(), config));
    // The hosts file and the workstation registry both name TS1, so the program reaches the one
    // farm server.
    ASSERT_TRUE(platform::SetHostsEntry(ws_->HostsFile(), "TS1", farm_.Address(1)));
    platform::SqliteRegistry reg(*ws_, "alice");
    ASSERT_EQ(platform::WriteRegString(reg, Hive::kLocalMachine, platform::kClientKey,
                                       "dronl_servers", "TS1"),
              0);
  }
  // Runs the built program as alice with the workstation's root environment, allowing thirty
  // seconds.
  testing::RunResult Tavik(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing::ProgramPath("tavik").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv, {ws_->RootEnvironmentEntry(), "KAVU_USER=alice"}, 30s);
  }
  // alice's per-user applications folder, where the folder build places its entries.
  fs::path Folder() {
    return ws_->ProfilesDirectory() / "alice/.local/share/applications/Kavu Applications";
  }

  farm_testing::EmulatedFarm farm_;
  std::unique_ptr<platform::Machine> ws_;
};

TEST_F(TavikProgramTest, ModesWithoutAWindowDoTheirWorkAndEnd) {
  struct Case {
    std::vector<std::string> args;
    bool folder_made;
  };
  // Rows run in order on one workstation, so the three that must end without building are checked
  // before the silent build creates the folder.
  for (const Case& c : std::vector<Case>{
           {{"RDP"}, false},
           {{"makefolder"}, false},
           {{"NOSUCHMODE"}, false},
           {{"MAKEFOLDER", "SILENT"}, true},
       }) {
    SCOPED_TRACE(c.args[0]);
    testing::RunResult r = Tavik(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(fs::exists(Folder() / "Notes.desktop"), c.folder_made);
  }
  // The build also writes Paint's launch file: a marker line, the server, then the application id,
  // each ended by CRLF.
  EXPECT_TRUE(fs::exists(Folder() / "Paint.desktop"));
  EXPECT_EQ(testing::ReadFileText(Folder() / ".Resources/Paint.TAVIK"),
            "*GETBEST*\r\nTS1\r\n1.2\r\n");
  platform::SqliteRegistry reg(*ws_, "alice");
  // The bmp from the extension list becomes a per-user file class.
  EXPECT_EQ(platform::ReadRegString(reg, Hive::kCurrentUser, "SOFTWARE\\Classes\\.bmp", ""),
            "TAVIK.bmp");
}

// A launch file that is not a regular file ends the run as one that cannot be read does, at
// once: a FIFO without a writer never holds it.
TEST_F(TavikProgramTest, ALaunchFileThatIsNotARegularFileEndsAsAnUnreadableOne) {
  const fs::path fifo = farm_.dir().path() / "pipe.tavik";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = farm_.dir().path() / "folder.tavik";
  fs::create_directory(folder);
  const auto run = [&](const fs::path& file) {
    // The offscreen platform lets the program start without a display.
    return testing::RunProgram(
        {testing::ProgramPath("tavik").string(), "RDP", file.string()},
        {ws_->RootEnvironmentEntry(), "KAVU_USER=alice", "QT_QPA_PLATFORM=offscreen"}, 10s);
  };
  // The missing file gives the exit code and output that both other kinds of file must match.
  const testing::RunResult missing = run(farm_.dir().path() / "none.tavik");
  ASSERT_EQ(missing.exit_code, 0) << missing.output;
  for (const fs::path& file : {fifo, folder}) {
    SCOPED_TRACE(file.string());
    const auto start = std::chrono::steady_clock::now();
    const testing::RunResult r = run(file);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the run was held";
    EXPECT_EQ(r.exit_code, missing.exit_code) << r.output;
    EXPECT_EQ(r.output, missing.output);
  }
}

TEST_F(TavikProgramTest, TheSilentBuildWithoutADomainAsksNoServer) {
  platform::SqliteRegistry reg(*ws_, "alice");
  // Alternate logon with a user but no domain gives an empty account, so the silent build must not
  // run.
  ASSERT_EQ(platform::WriteRegString(reg, Hive::kLocalMachine, platform::kClientKey,
                                     "AlternateLogon", "1"),
            0);
  ASSERT_EQ(
      platform::WriteRegString(reg, Hive::kCurrentUser, platform::kClientKey, "user", "alice"), 0);
  // The folder would be emptied by a build; it stays as it is.
  fs::create_directories(Folder() / ".Resources");
  // Planted entries that a real build would remove, so their survival shows that no build ran.
  std::ofstream(Folder() / "Old.desktop") << "[Desktop Entry]\n";
  std::ofstream(Folder() / ".Resources/KAVU-Old.desktop") << "[Desktop Entry]\n";
  testing::RunResult r = Tavik({"MAKEFOLDER", "SILENT"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(fs::exists(Folder() / "Old.desktop"));
  EXPECT_FALSE(fs::exists(Folder() / "Notes.desktop"));
  // With the domain stored, the same run builds.
  ASSERT_EQ(platform::WriteRegString(reg, Hive::kCurrentUser, platform::kClientKey, "dom", "TS1"),
            0);
  // The same run again, now with a domain, replaces the old entries.
  r = Tavik({"MAKEFOLDER", "SILENT"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(fs::exists(Folder() / "Old.desktop"));
  EXPECT_TRUE(fs::exists(Folder() / "Notes.desktop"));
}

// A server that answers one byte a second holds the build no longer than the reply time-out.
TEST_F(TavikProgramTest, ADrippingServerDoesNotHoldTheFolderBuild) {
  // Forty bytes at one a second would hold a run forty seconds. With the reply time-out set, the
  // run must end within twenty.
  DrippingPeer drip(UniqueTestAddress(), kFarmCommandPort, /*bytes=*/40);
  ASSERT_TRUE(drip.ok());
  ASSERT_TRUE(platform::SetHostsEntry(ws_->HostsFile(), "DRIP", drip.address()));
  platform::SqliteRegistry reg(*ws_, "alice");
  ASSERT_EQ(platform::WriteRegString(reg, Hive::kLocalMachine, platform::kClientKey,
                                     "dronl_servers", "DRIP"),
            0);
  ASSERT_EQ(platform::WriteRegDword(reg, Hive::kLocalMachine, platform::kClientKey,
                                    kReplyTimeoutValue, 2000),
            0);
  auto start = std::chrono::steady_clock::now();
  testing::RunResult r = Tavik({"MAKEFOLDER", "SILENT"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // At least one connection shows that the build asked. The missing entry shows it got no list.
  EXPECT_GE(drip.connections(), 1) << "the build asked the server";
  EXPECT_FALSE(fs::exists(Folder() / "Notes.desktop"));
}

// The registry's relay is the folder modes' own: the find-host dialog asks the host the user
// typed, and a launch takes the relay of its launch file or of the farm.
TEST_F(TavikProgramTest, OnlyTheFolderModesTakeTheRegistrysRelay) {
  platform::SqliteRegistry reg(*ws_, "alice");
  // A relay that leads nowhere, so any mode that used it could not reach TS1.
  for (auto [name, value] : {std::pair{"SSLRelayAddress", "relay.nowhere.test"}, {"SSLPort", "1"}})
    ASSERT_EQ(platform::WriteRegString(reg, Hive::kLocalMachine, platform::kClientKey, name, value),
              0);
  platform::HostsResolver resolver(ws_->HostsFile());
  ClientLog log;
  FarmClientSettings settings;
  settings.local_address = ws_->address();
  const std::pair<EntryMode, bool> modes[] = {
      {EntryMode::kMakeFolder, true},     {EntryMode::kMakeFolderSilent, true},
      {EntryMode::kFindHost, false},      {EntryMode::kSession, false},
      {EntryMode::kConfiguration, false},
  };
  for (auto [mode, relayed] : modes) {
    // A fresh client for each mode, so one mode's relay setting cannot carry over into the next.
    FarmCommandClient client(
        resolver, log, [] { return std::string(); }, settings);
    SetUpFarmRelay(mode, client, reg);
    EXPECT_EQ(client.relay_address().empty(), !relayed) << static_cast<int>(mode);
    if (mode != EntryMode::kFindHost) continue;
    FindHost find(client, reg);
    // With no relay set, find host reaches TS1 itself and saves the list.
    EXPECT_EQ(find.Check("TS1").outcome, FindHost::Outcome::kSaved) << "asked TS1 itself";
  }
}

// A 2 x 2 icon of one colour with 32-bit pixels, in hexadecimal as APPS.VLX holds it.
std::string IconHex() {
  std::string image;
  // Appends v's lowest bytes first, e.g. put(40, 4) adds 28 00 00 00.
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) image += static_cast<char>(v >> (8 * i));
  };
  put(0, 2), put(1, 2), put(1, 2);  // ICONDIR
  put(0x0202, 2), put(0, 2), put(1, 2), put(32, 2), put(40 + 16 + 8, 4), put(22, 4);
  put(40, 4), put(2, 4), put(4, 4), put(1, 2), put(32, 2);  // BITMAPINFOHEADER
  for (int i = 0; i < 6; ++i) put(0, 4);
  for (int i = 0; i < 4; ++i) put(0xFF2040C0, 4);
  put(0, 4), put(0, 4);  // the AND mask, rows of 4 bytes
  std::string hex;
  // Two hex digits per byte, high half first, e.g. byte 0x28 becomes "28".
  for (unsigned char c : image) hex += {"0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
  return hex;
}

// Desktops show no .ico: each entry points at a PNG copy of its icon beside it.
TEST_F(TavikProgramTest, EachEntryShowsAPictureOfItsIcon) {
  // The icon travels as the fourth field of the application's line.
  farm_.Write(1, {{"APPS.VLX", {"Everyone,1.1,Notes," + IconHex()}}});
  testing::RunResult r = Tavik({"MAKEFOLDER", "SILENT"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const fs::path& entry :
       {Folder() / "Notes.desktop", Folder() / ".Resources/KAVU-Notes.desktop"}) {
    auto keys = platform::ReadDesktopEntryKeys(entry);
    ASSERT_TRUE(keys) << entry;
    std::map<std::string, std::string> values(keys->begin(), keys->end());
    EXPECT_EQ(values["Icon"], (Folder() / ".Resources/Notes.png").string()) << entry;
  }
  // The copy begins with the PNG signature, and the original .ico stays beside it.
  EXPECT_EQ(testing::ReadFileText(Folder() / ".Resources/Notes.png").substr(0, 8),
            "\x89PNG\r\n\x1a\n");
  EXPECT_TRUE(fs::exists(Folder() / ".Resources/Notes.ico"));
}

}  // namespace
}  // namespace kavu::client
