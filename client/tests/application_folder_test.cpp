/*
 * Tests ApplicationFolder against an emulated one-server farm, a fake registry, a fake resolver
 * and a temporary machine directory. The fixture publishes two applications on TS1, gives alice an
 * account and sets the machine's server list. Each Build creates a fresh ApplicationFolder with no
 * pause and collects its notices in messages_. The tests check the desktop entries, resource
 * files, icons, registry file classes, MIME globs and log lines a build leaves, using
 * desktop-file-validate and identify as outside checks. The last test covers the free functions
 * that judge icons, names and extensions.
 */
#include "client/application_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "client/server_list.h"
#include "client/tests/test_addresses.h"
#include "platform/accounts/account_store.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/temp_machine.h"
#include "tests/support/tls_endpoint.h"

namespace kavu::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Hive;

// A 16 x 16 icon of one colour with 32-bit pixels, as an ICO file holds it.
std::string MakeIcon(uint8_t red) {
  // Layout: a 6-byte ICONDIR, a 16-byte entry, then the image at offset 22 = 6 + 16. The image is
  // a 40-byte header, 16×16×4 = 1024 pixel bytes and a 64-byte mask (16 rows of 4 bytes). That
  // makes dib = 1128 and the whole icon 1150 bytes.
  std::string image;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) image += static_cast<char>(v >> (8 * i));
  };
  auto put16 = [&](uint16_t v) {
    image += static_cast<char>(v);
    image += static_cast<char>(v >> 8);
  };
  const uint32_t pixels = 16 * 16 * 4;
  const uint32_t mask = 16 * 4;
  const uint32_t dib = 40 + pixels + mask;
  put16(0), put16(1), put16(1);  // ICONDIR
  // The entry holds width and height 16, no palette, one plane, 32 bits per pixel, the image size
  // and the image offset.
  image += std::string("\x10\x10\x00\x00", 4), put16(1), put16(32), put32(dib), put32(22);
  // The header height is 32, twice the 16 rows, because an ICO image counts its colour rows and
  // mask rows together.
  put32(40), put32(16), put32(32), put16(1), put16(32);  // BITMAPINFOHEADER
  // Compression, image size, both resolutions and both colour counts are all zero.
  for (int i = 0; i < 6; ++i) put32(0);
  // Pixels are stored blue, green, red, alpha, so `red` is the only channel that varies and alpha
  // is fully opaque.
  for (int i = 0; i < 16 * 16; ++i)
    image += std::string{'\x20', '\x40', static_cast<char>(red), '\xff'};
  image += std::string(mask, '\0');
  return image;
}

// Upper-case hex, two digits per byte; this is the form in which the published application lines
// carry icons.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Used by the rules test to show that lower-case hex is accepted too.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An unreadable file gives an empty map, so a lookup with [] yields "" and count() yields 0
// instead of the test failing.
std::map<std::string, std::string> EntryKeys(const fs::path& file) {
  auto keys = platform::ReadDesktopEntryKeys(file);
  if (!keys) return {};
  return {keys->begin(), keys->end()};
}

class ApplicationFolderTest : public ::testing::Test {
 protected:
  ApplicationFolderTest()
      : farm_(1),
        log_(log_dir_.path()),
        client_(resolver_, log_, [] { return std::string(); }),
        shell_(ws_.machine(), "alice") {
    // TS1 resolves to the farm's only server. The log file is created empty so every test can read
    // it, even one that logs nothing.
    resolver_.Add("TS1", farm_.Address(1));
    std::ofstream(log_.file()).flush();
  }
  void SetUp() override {
    // The farm's server list file names TS1. Word (key 1.1) is published with an icon and the
    // extensions doc and rtf; Calc (key 1.2) has neither.
    farm_.Write(1, {{"BRAX_SVR.TXT", {"TS1"}}});
    Publish({"Everyone,1.1,Word," + Hex(MakeIcon(0x80)), "Everyone,1.2,Calc,"},
            {{"SL_1.1.XTN", {"doc", "rtf"}}});
    ASSERT_TRUE(farm_.StartDronel(1));
    platform::AccountStore accounts(farm_.Machine(1), 1000);
    ASSERT_TRUE(accounts.AddUser("alice", "Wonder-1"));
    // Only the machine's list is set here; a successful build writes the user's list from
    // BRAX_SVR.TXT.
    SetServers("TS1");
  }
  void Publish(const farm_testing::Lines& apps, farm_testing::Files more = {}) {
    // APPS.VLX is always replaced, together with any further files given.
    more["APPS.VLX"] = apps;
    farm_.Write(1, more);
  }
  void SetServers(const std::string& list) {
    ASSERT_EQ(platform::WriteRegString(reg_, Hive::kLocalMachine, platform::kClientKey,
                                       kServerListValue, list),
              platform::kErrorSuccess);
  }
  void SetHklm(std::string_view name, std::string_view value) {
    ASSERT_EQ(
        platform::WriteRegString(reg_, Hive::kLocalMachine, platform::kClientKey, name, value),
        platform::kErrorSuccess);
  }
  std::optional<std::string> Classes(const std::string& key) {
    return platform::ReadRegString(reg_, Hive::kCurrentUser, "SOFTWARE\\Classes\\" + key, "");
  }
  FolderOutcome Build(bool silent = true) {
    // A fresh folder on each call, so each build starts from the registry and file state the
    // previous one left; the zero pause keeps the tests fast.
    ApplicationFolder folder(client_, reg_, ws_.machine(), log_, shell_, program_);
    folder.set_silent(silent);
    folder.set_pause(0ms);
    folder.set_notify([this](MessageKind, std::string_view text) { messages_.emplace_back(text); });
    return folder.BuildApplicationFolder("alice", "TS1");
  }
  fs::path MenuFolder() {
    return shell_.FolderPath(platform::SpecialFolder::kStartMenu) / "Kavu Applications";
  }

  farm_testing::EmulatedFarm farm_;
  testing::TempMachine ws_;
  testing::TempDir log_dir_;
  testing::FakeResolver resolver_;
  ClientLog log_;
  FarmCommandClient client_;
  testing::FakeRegistry reg_;
  platform::UserShell shell_;
  fs::path program_ = ws_.root() / "Program Files" / "Kavu" / "tavik";
  std::vector<std::string> messages_;
};

TEST_F(ApplicationFolderTest, BuildsEntriesIconsAndTypesFromTheFarmsList) {
  ASSERT_EQ(Build(), FolderOutcome::kBuilt);
  fs::path f = MenuFolder();
  fs::path res = f / ".Resources";
  // Both the visible entry and the hidden marker in .Resources must pass the desktop validator
  // with no output at all.
  for (const fs::path& entry : {f / "Word.desktop", res / "KAVU-Word.desktop", f / "Calc.desktop",
                                res / "KAVU-Calc.desktop"}) {
    SCOPED_TRACE(entry);
    testing::RunResult valid = testing::RunProgram({"/usr/bin/desktop-file-validate", entry});
    EXPECT_EQ(valid.exit_code, 0) << valid.output;
    EXPECT_EQ(valid.output, "") << testing::ReadFileText(entry);
  }
  // Each launch file holds three CRLF lines: a fixed first line, the server and the application's
  // key.
  EXPECT_EQ(testing::ReadFileText(res / "Word.TAVIK"), "*GETBEST*\r\nTS1\r\n1.1\r\n");
  EXPECT_EQ(testing::ReadFileText(res / "Calc.TAVIK"), "*GETBEST*\r\nTS1\r\n1.2\r\n");
  EXPECT_EQ(testing::ReadFileText(res / "Word.ico"), MakeIcon(0x80));
  testing::RunResult identified = testing::RunProgram({"/usr/bin/identify", res / "Word.ico"});
  EXPECT_EQ(identified.exit_code, 0);
  EXPECT_NE(identified.output.find("ICO 16x16"), std::string::npos) << identified.output;
  // Published without an icon: no icon file, the desktop's default icon.
  EXPECT_FALSE(fs::exists(res / "Calc.ico"));

  auto word = EntryKeys(f / "Word.desktop");
  EXPECT_EQ(word["Name"], "Word");
  EXPECT_EQ(word["Icon"], (res / "Word.ico").string());
  EXPECT_EQ(word["MimeType"], "application/x-kavu-doc;application/x-kavu-rtf;");
  EXPECT_EQ(word.count("NoDisplay"), 0u);
  // Parsing the Exec line with a path that contains a space gives the file as one argument, after
  // the program, RDP and the launch file.
  EXPECT_EQ(platform::ParseExecLine(word["Exec"], {"/tmp/a b.doc"}),
            (std::vector<std::string>{program_.string(), "RDP", (res / "Word.TAVIK").string(),
                                      "/tmp/a b.doc"}));
  EXPECT_EQ(EntryKeys(res / "KAVU-Word.desktop")["NoDisplay"], "true");
  // Launchable from a desktop folder too; the marker is no launcher.
  EXPECT_EQ(fs::status(f / "Word.desktop").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(fs::status(res / "KAVU-Word.desktop").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  auto calc = EntryKeys(f / "Calc.desktop");
  EXPECT_EQ(calc.count("Icon"), 0u);
  EXPECT_EQ(calc.count("MimeType"), 0u);

  for (std::string ext : {"doc", "rtf"}) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(Classes("." + ext), "TAVIK." + ext);
    EXPECT_EQ(Classes("TAVIK." + ext), "Kavu ." + ext + " handler");
    EXPECT_EQ(Classes("TAVIK." + ext + "\\Shell\\Open\\Command"),
              "\"" + program_.string() + "\" RDP \"" + (res / "Word.TAVIK").string() + "\" \"%1\"");
    EXPECT_EQ(Classes("TAVIK." + ext + "\\DefaultIcon"), (res / "Word.ico").string() + ",0");
  }
  std::vector<std::string> classes;
  // Four class keys: .doc and .rtf, each pointing to its TAVIK handler key.
  ASSERT_EQ(reg_.EnumKeys(Hive::kCurrentUser, "SOFTWARE\\Classes", &classes), 0);
  EXPECT_EQ(classes.size(), 4u);

  // The types are compiled where the desktop reads them.
  std::string globs = testing::ReadFileText(shell_.MimeDirectory() / "globs2");
  EXPECT_NE(globs.find("application/x-kavu-doc:*.doc"), std::string::npos) << globs;
  EXPECT_NE(globs.find("application/x-kavu-rtf:*.rtf"), std::string::npos) << globs;
  // The server that answered gave the user's list.
  EXPECT_EQ(
      platform::ReadRegString(reg_, Hive::kCurrentUser, platform::kClientKey, kServerListValue),
      "TS1,");
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ApplicationFolderTest, ASecondBuildReplacesWhatTheFirstMadeAndNothingElse) {
  ASSERT_EQ(Build(), FolderOutcome::kBuilt);
  fs::path f = MenuFolder();
  // The user's own entry, and an extension that another program has taken over since.
  std::ofstream(f / "Mine.desktop") << "[Desktop Entry]\n";
  ASSERT_EQ(platform::WriteRegString(reg_, Hive::kCurrentUser, "SOFTWARE\\Classes\\.rtf", "",
                                     "WordPad.Document"),
            0);
  // The second list holds only Paint, so Word, Calc and their file types must go.
  Publish({"Everyone,1.3,Paint," + Hex(MakeIcon(0x10))}, {{"SL_1.3.XTN", {"bmp"}}});
  ASSERT_EQ(Build(), FolderOutcome::kBuilt);

  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(f)) {
    files.insert(fs::relative(e.path(), f).string());
  }
  // Only Paint's files and the user's own Mine.desktop remain.
  EXPECT_EQ(files, (std::set<std::string>{".Resources", ".Resources/KAVU-Paint.desktop",
                                          ".Resources/Paint.TAVIK", ".Resources/Paint.ico",
                                          "Mine.desktop", "Paint.desktop"}));
  EXPECT_EQ(Classes(".doc"), std::nullopt);
  EXPECT_EQ(Classes("TAVIK.doc"), std::nullopt);
  EXPECT_EQ(Classes("TAVIK.rtf"), std::nullopt);
  // The .rtf key that the other program rewrote is left alone, while Kavu's own handler key for it
  // is removed.
  EXPECT_EQ(Classes(".rtf"), "WordPad.Document");
  EXPECT_EQ(Classes(".bmp"), "TAVIK.bmp");
  std::string globs = testing::ReadFileText(shell_.MimeDirectory() / "globs2");
  EXPECT_EQ(globs.find("x-kavu-doc"), std::string::npos) << globs;
  EXPECT_NE(globs.find("application/x-kavu-bmp:*.bmp"), std::string::npos) << globs;
}

TEST_F(ApplicationFolderTest, HostileNamesAndExtensionsAreSkipped) {
  // Refused here: a name with a path, a 61-character name and a name with a quote. Good One is
  // kept, but its icon "ZZ" is not hex. Of the extensions only "ok" is plain enough to register.
  Publish(
      {"Everyone,1.1,../../evil," + Hex(MakeIcon(1)), "Everyone,1.2," + std::string(61, 'N') + ",",
       "Everyone,1.3,Good One,ZZ", "Everyone,1.4,Quote\"d,"},
      {{"SL_1.3.XTN", {"a/b", "x.y", "toolong", "ok", "a b"}}});
  ASSERT_EQ(Build(), FolderOutcome::kBuilt);
  fs::path f = MenuFolder();
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(f)) {
    files.insert(fs::relative(e.path(), f).string());
  }
  // The icon that is no icon is left out; the rest of the entry is made.
  EXPECT_EQ(files, (std::set<std::string>{".Resources", ".Resources/KAVU-Good One.desktop",
                                          ".Resources/Good One.TAVIK", "Good One.desktop"}));
  // The entry named with .. must not have been written outside the menu folder.
  EXPECT_FALSE(fs::exists(shell_.ProfileDirectory().parent_path() / "evil.desktop"));
  std::vector<std::string> classes;
  ASSERT_EQ(reg_.EnumKeys(Hive::kCurrentUser, "SOFTWARE\\Classes", &classes), 0);
  std::sort(classes.begin(), classes.end());
  EXPECT_EQ(classes, (std::vector<std::string>{".ok", "TAVIK.ok"}));
  std::string logged = testing::ReadFileText(log_.file());
  for (std::string line : {"Refused application name or key: ../../evil", "Refused extension a/b",
                           "Refused extension toolong", "The icon of Good One is no icon"}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line;
  }
}

// Names in any script are kept, and each entry passes the desktop's own check; blank names and
// extensions that would break the file type are refused.
TEST_F(ApplicationFolderTest, NamesOfAnyScriptAreKeptAndOnlyPlainExtensionsTaken) {
  // The name of three blanks is refused. Of the extensions only doc and c++ pass, and the MimeType
  // lists them in the XTN file's order.
  Publish({"Everyone,1.1,Wörd Ελένη,", "Everyone,1.2,   ,", "Everyone,1.3,Calc,"},
          {{"SL_1.1.XTN", {"doc", "a<b", "x=y", "q\"", "(z)", "c++"}}});
  ASSERT_EQ(Build(), FolderOutcome::kBuilt);
  fs::path f = MenuFolder();
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(f)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{".Resources", "Wörd Ελένη.desktop", "Calc.desktop"}));
  for (const fs::path& entry :
       {f / "Wörd Ελένη.desktop", f / ".Resources" / "KAVU-Wörd Ελένη.desktop"}) {
    testing::RunResult valid = testing::RunProgram({"/usr/bin/desktop-file-validate", entry});
    EXPECT_EQ(valid.exit_code, 0) << valid.output;
    EXPECT_EQ(valid.output, "") << testing::ReadFileText(entry);
  }
  auto keys = EntryKeys(f / "Wörd Ελένη.desktop");
  EXPECT_EQ(keys["Name"], "Wörd Ελένη");
  EXPECT_EQ(keys["MimeType"], "application/x-kavu-doc;application/x-kavu-c++;");
  std::string logged = testing::ReadFileText(log_.file());
  for (std::string line :
       {"Refused application name or key:    ", "Refused extension a<b", "Refused extension x=y",
        "Refused extension q\"", "Refused extension (z)"}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line;
  }
}

// A list of more applications than one build makes: the first ones are built, the rest logged.
TEST_F(ApplicationFolderTest, OneBuildMakesABoundedNumberOfEntries) {
  farm_testing::Lines apps;
  // 4100 entries, four more than the 4096 one build makes.
  for (int i = 1; i <= 4100; ++i)
    apps.push_back("Everyone," + std::to_string(i) + ",App " + std::to_string(i) + ",");
  Publish(apps);
  ASSERT_EQ(Build(), FolderOutcome::kBuilt);
  size_t entries = 0;
  // directory_iterator does not descend into .Resources, so only the visible entries are counted.
  for (const auto& e : fs::directory_iterator(MenuFolder()))
    entries += e.path().extension() == ".desktop" ? 1 : 0;
  EXPECT_EQ(entries, 4096u);
  EXPECT_NE(testing::ReadFileText(log_.file())
                .find("The list holds more than 4096 applications: 4 further ones were not built"),
            std::string::npos);
}

TEST_F(ApplicationFolderTest, TheLocationValuesChooseTheFolder) {
  fs::path menu = shell_.FolderPath(platform::SpecialFolder::kStartMenu);
  fs::path desktop = shell_.FolderPath(platform::SpecialFolder::kDesktop);
  struct Case {
    std::string location, name;
    fs::path expected;
  };
  // An empty or "1" location uses the default name under the start menu, and "0" uses the given
  // name. "2" and the unknown "7" both give the desktop, where the name is ignored.
  for (const Case& c : std::vector<Case>{
           {"", "", menu / "Kavu Applications"},
           {"0", "Farm Apps", menu / "Farm Apps"},
           {"1", "", menu / "Kavu Applications"},
           {"2", "Ignored", desktop},
           {"7", "", desktop},
       }) {
    SCOPED_TRACE(c.location);
    SetHklm(kFolderLocationValue, c.location);
    SetHklm(kFolderNameValue, c.name);
    ASSERT_EQ(Build(), FolderOutcome::kBuilt);
    EXPECT_TRUE(fs::exists(c.expected / "Word.desktop"));
    EXPECT_TRUE(fs::exists(c.expected / ".Resources" / "Word.TAVIK"));
    EXPECT_EQ(Classes("TAVIK.doc\\DefaultIcon"),
              (c.expected / ".Resources/Word.ico").string() + ",0");
    // The next build removes this one's entries wherever they were.
    ApplicationFolder(client_, reg_, ws_.machine(), log_, shell_, program_).EmptyShortcutFolder();
    EXPECT_FALSE(fs::exists(c.expected / "Word.desktop"));
    EXPECT_EQ(Classes(".doc"), std::nullopt);
  }

  // The user's shell folder setting holds over the layer's; one that is empty stops the build.
  SetHklm(kFolderLocationValue, "2");
  // A Windows-style user path is mapped under the temporary machine's root, so Bureau lands in
  // ws_.root()/Users/alice.
  ASSERT_EQ(platform::WriteRegString(reg_, Hive::kCurrentUser, kShellFoldersKey, "Desktop",
                                     "C:\\Users\\alice\\Bureau"),
            0);
  ASSERT_EQ(Build(), FolderOutcome::kBuilt);
  EXPECT_TRUE(fs::exists(ws_.root() / "Users/alice/Bureau/Word.desktop"));
  // An empty value, a path with no drive, and a path that climbs out with .. each give kNoBase.
  for (const char* refused : {"", "/tmp", "C:\\..\\..\\elsewhere"}) {
    SCOPED_TRACE(refused);
    ASSERT_EQ(
        platform::WriteRegString(reg_, Hive::kCurrentUser, kShellFoldersKey, "Desktop", refused),
        0);
    EXPECT_EQ(Build(), FolderOutcome::kNoBase);
  }
  // The .. path created nothing above the machine's root.
  EXPECT_FALSE(fs::exists(ws_.root().parent_path().parent_path() / "elsewhere"));
}

TEST_F(ApplicationFolderTest, ServersThatFailAreSkippedAndReported) {
  // Nothing listens on this address's farm port.
  resolver_.Add("DOWN", UniqueTestAddress());
  struct Case {
    std::string servers;
    bool silent;
    FolderOutcome outcome;
    std::vector<std::string> messages;
  };
  // DOWN then TS1 builds with no message. An empty list gives kNoServers, and only a build that is
  // not silent asks for configuration. DOWN alone gives kNoReply, with the all-failed message
  // unless silent, whether or not a trailing ',' is present.
  for (const Case& c : std::vector<Case>{
           {"DOWN,TS1", false, FolderOutcome::kBuilt, {}},
           {"",
            false,
            FolderOutcome::kNoServers,
            {std::string(ApplicationFolder::kConfigureMessage)}},
           {"", true, FolderOutcome::kNoServers, {}},
           {"DOWN,",
            false,
            FolderOutcome::kNoReply,
            {std::string(ApplicationFolder::kAllFailedMessage)}},
           {"DOWN", true, FolderOutcome::kNoReply, {}},
       }) {
    SCOPED_TRACE(c.servers);
    messages_.clear();
    SetServers(c.servers);
    // The user's list is deleted on each pass because a successful build writes it, and it would
    // otherwise be read alongside the machine's list.
    reg_.DeleteValue(Hive::kCurrentUser, platform::kClientKey, kServerListValue);
    EXPECT_EQ(Build(c.silent), c.outcome);
    EXPECT_EQ(messages_, c.messages);
  }
  // A server that answers empty is not counted as failed: no warning.
  Publish({"Sales,1.1,Word,"});
  SetServers("TS1");
  messages_.clear();
  EXPECT_EQ(Build(false), FolderOutcome::kNoReply);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(ApplicationFolderTest, TheSilentBuildStopsWhenTheRelayRefusesTheSecret) {
  // A TLS relay for relay.test that refuses the shared secret: it expects "right", and the client
  // below sends "wrong".
  testing::TlsEndpoint::Options o;
  o.address = UniqueTestAddress();
  o.common_name = "relay.test";
  o.alt_names = {"relay.test"};
  o.secret = "right";
  o.mode = testing::TlsEndpoint::Mode::kRefuseSecret;
  o.farm = [](std::string_view) { return std::string("1.1,Word,|") + '\0'; };
  testing::TlsEndpoint endpoint(o);
  ASSERT_TRUE(endpoint.ok());
  resolver_.Add("relay.test", o.address);
  FarmClientSettings settings;
  settings.relay_ca_file = endpoint.ca_file().string();
  // Short read and failure waits keep the refused attempts quick.
  settings.relay_read_wait = 100ms;
  settings.relay_failure_pause = 20ms;
  FarmCommandClient relayed(
      resolver_, log_, [] { return std::string("wrong"); }, settings);
  relayed.SetRelay("relay.test", endpoint.port_text());
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent);
    messages_.clear();
    ApplicationFolder folder(relayed, reg_, ws_.machine(), log_, shell_, program_);
    folder.set_silent(silent);
    folder.set_pause(0ms);
    folder.set_notify([this](MessageKind, std::string_view text) { messages_.emplace_back(text); });
    FolderOutcome outcome = folder.BuildApplicationFolder("alice", "TS1");
    // Behind the wait window the refusal is one more failed server.
    EXPECT_EQ(outcome, silent ? FolderOutcome::kSharedKeyRefused : FolderOutcome::kNoReply);
    EXPECT_EQ(
        messages_,
        (std::vector<std::string>{std::string(silent ? ApplicationFolder::kSharedKeyMessage
                                                     : ApplicationFolder::kAllFailedMessage)}));
  }
}

TEST(ApplicationFolderRulesTest, IconsNamesAndExtensions) {
  // The icon survives the round trip from both upper- and lower-case hex.
  std::string icon = MakeIcon(0);
  std::string hex = Hex(icon);
  EXPECT_EQ(HexToIcon(hex), std::vector<uint8_t>(icon.begin(), icon.end()));
  EXPECT_EQ(HexToIcon(Lower(hex)), std::vector<uint8_t>(icon.begin(), icon.end()));
  // Byte 18 is the low byte of the entry's offset field. Setting it turns 22 into 0x7f = 127, and
  // 127 + 1128 runs past the 1150 bytes there are.
  std::string bad_offset = icon;
  bad_offset[18] = '\x7f';  // the image's offset beyond the data
  // Refused: empty text, two bytes that are no icon, non-hex digits, an odd number of digits, and
  // a cut-off icon of 30 bytes.
  for (std::string_view text :
       {std::string_view(""), std::string_view("0A0B"), std::string_view("ZZ"),
        std::string_view(hex).substr(1), std::string_view(hex).substr(0, 60)}) {
    EXPECT_EQ(HexToIcon(text), std::nullopt) << text.substr(0, 20);
  }
  EXPECT_EQ(HexToIcon(Hex(bad_offset)), std::nullopt);

  for (std::string_view name : {"Word", "A", "Sales App 2", std::string_view("N").data(), "Wörd",
                                "Ελένη", "東京 2", " Lead"}) {
    EXPECT_TRUE(IsValidApplicationName(name)) << name;
  }
  // The name limit is 60 characters, counted as characters rather than bytes: 60 two-byte 'é' (120
  // bytes) pass, while a 61st 'é' fails, as do 61 'x'.
  EXPECT_TRUE(IsValidApplicationName(std::string(60, 'x')));
  std::string sixty_wide;
  for (int i = 0; i < 60; ++i) sixty_wide += "é";
  EXPECT_TRUE(IsValidApplicationName(sixty_wide)) << "60 characters, 120 bytes";
  // Refused: empty names, path separators or .., control characters, a file-type suffix, blanks
  // only, broken UTF-8, and some other characters such as U+202E and U+00A0.
  for (std::string_view name : {"", "a/b", "..", "Tab\there", "Name.exe", " ", "   ", "W\xc3rd",
                                "W\xf6rd", "\xc0\xaf", "a\u202Eb", "a\u00A0b", "€uro"}) {
    EXPECT_FALSE(IsValidApplicationName(name)) << name;
  }
  EXPECT_FALSE(IsValidApplicationName(std::string(61, 'x')));
  EXPECT_FALSE(IsValidApplicationName(sixty_wide + "é"));
  // Extensions are 1 to 6 characters of letters, digits, '-', '_' and '+'; a seventh character or
  // any other byte fails.
  for (std::string_view ext : {"doc", "TXT", "tar-gz", "x_1", "abcdef", "c++"}) {
    EXPECT_TRUE(IsValidExtension(ext)) << ext;
  }
  for (std::string_view ext :
       {"",     "abcdefg",  "a.b", "a b", "a/b", "a\\b", "a\nb", "*",   "a;b", "a?",
        "[ab]", "\xc3\xa9", "a$b", "a<b", "a>b", "a\"b", "a=b",  "(a)", "a)",  "a'b"}) {
    EXPECT_FALSE(IsValidExtension(ext)) << ext;
  }
  // The MIME type is lower-cased: "DOC" gives application/x-kavu-doc.
  EXPECT_EQ(ExtensionMimeType("DOC"), "application/x-kavu-doc");
}

}  // namespace
}  // namespace kavu::client
