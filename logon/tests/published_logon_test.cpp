// The logged-out SAS of a published session in-process: the library between a Winlogon of the
// test and the recording next library, on a temporary machine, with a stand-in program at the
// seamless window handler's path.
#include <gtest/gtest.h>

#include <fstream>

#include "logon/tests/gina_harness.h"
#include "platform/accounts/account_store.h"
#include "platform/base/hex.h"
#include "shared/credential_handoff.h"
#include "tests/support/child_process.h"

namespace kavu::logon {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::Record;

const char kStatus[] =
    "WlxDisplayStatusMessage(0xc0ffee,(nil),2,\"Authenticating\",\"Scanning servers for this "
    "user account...  Please Wait...\")";

// What the stand-in wrote of its start: "argc", "arg", "key", "fd3".
std::map<std::string, std::string> ReadLurraRecord(const std::string& file) {
  std::map<std::string, std::string> fields;
  if (!kavu::testing::WaitUntil([&] { return std::filesystem::exists(file); }, 10s)) return fields;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

std::string Decode(const std::map<std::string, std::string>& record) {
  std::optional<std::vector<uint8_t>> key = platform::BytesFromHex(record.at("key"));
  if (!key || key->size() != 32) return "no key";
  return UnscrambleCredentials(record.at("arg"), std::span<const uint8_t, 32>(key->data(), 32));
}

class PublishedLogonTest : public testing::GinaHarness {
 protected:
  void SetUp() override {
    GinaHarness::SetUp();
    // The handler runs as the user who logs on, an account of the machine.
    ASSERT_TRUE(platform::AccountStore(tm_.machine(), 1000).AddUser("alice", "pw"));
    // Empty scanning text in the logon settings: the built-in message shows.
    std::vector<std::string> settings = DefaultLogonSettingsLines();
    settings[4] = "";
    testing::WriteStoreFile(tm_.machine(), kLogonSettingsFile, settings);
  }
};

TEST_F(PublishedLogonTest, StartsTheHandlerWithTheHandOffAfterTheStatusMessage) {
  InstallLurra();
  StartGina();
  next_->Configure(WLX_SAS_ACTION_LOGON, "alice", "CORP", "pa|ss w\xC3\xB6rd");
  Outs o;
  EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_LOGON);
  EXPECT_EQ(next_->Take(), (std::vector<std::string>{LoggedOutSasCall(o), kStatus,
                                                     "WlxRemoveStatusMessage(0xc0ffee)"}));
  EXPECT_EQ(information_shown_, 1);
  EXPECT_EQ(information_activity_, "Starting Notepad...");
  EXPECT_NE(o.profile, nullptr) << "profiles allowed: the next library's profile stays";

  std::map<std::string, std::string> lurra = ReadLurraRecord(lurra_record_);
  ASSERT_FALSE(lurra.empty()) << "the handler did not start";
  EXPECT_EQ(lurra["argc"], "2");
  EXPECT_EQ(lurra["fd3"], "closed") << "the handler reads the key once and closes it";
  EXPECT_EQ(Decode(lurra), "alice|CORP|pa|ss w\xC3\xB6rd");
  EXPECT_EQ(lurra["arg"].find(platform::HexFromBytes(std::string_view("alice"))),
            std::string::npos);

  const std::vector<std::string> log = Log();
  const std::string dashes(69, '-');
  ASSERT_GE(log.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 13),
            (std::vector<std::string>{
                dashes, "", "WLXLOGGEDOUTSAS entered", dashes, "", "Check for Lurra requirement",
                "", "Launch Lurra on this client session", "",
                "Client Information - Session Id            : 2  (0 = console)",
                "                   - IP Address            : 10.0.0.7",
                "                   - Client Name           : PC01",
                "                   - Published Application : Notepad"}));
  for (const char* line :
       {"WLXLOGGEDOUTSAS calls login dialog",
        "WLXLOGGEDOUTSAS original function returns WLX_SAS_ACTION_LOGON",
        "WLXLOGGEDOUTSAS entered credentials are USER - alice  DOMAIN - CORP",
        "Client IP Address is 10.0.0.7", "WLXLOGGEDOUTSAS calls server scanning dialog",
        "WLXLOGGEDOUTSAS finished with server scanning dialog", "ALLOW_PROFILES reports ",
        "WLXLOGGEDOUTSAS exits"}) {
    EXPECT_TRUE(Contains(log, line)) << line;
  }
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("Desktop started for session 2 on PID ");
  }));
  for (const std::string& l : log) {
    EXPECT_EQ(l.find("pa|ss"), std::string::npos) << "the password is never logged: " << l;
  }
}

// Without the session library the session is -1 with empty texts: the empty address is not
// "Console", so the published path runs.
TEST_F(PublishedLogonTest, WithoutTheSessionLibraryThePublishedPathRuns) {
  scripted_ = {};
  scripted_.session = -1;
  scripted_.name = scripted_.address = scripted_.application = "";
  scripted_.program = "";
  InstallLurra();
  StartGina();
  next_->Configure(WLX_SAS_ACTION_LOGON, "alice", "CORP", "pw");
  Outs o;
  EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_LOGON);
  EXPECT_EQ(next_->Take(), (std::vector<std::string>{LoggedOutSasCall(o), kStatus,
                                                     "WlxRemoveStatusMessage(0xc0ffee)"}));
  const std::vector<std::string> log = Log();
  EXPECT_TRUE(Contains(log, "Lurra not required on this client session, initial_program blank!"));
  EXPECT_TRUE(Contains(log, "Client IP Address is "));
  std::map<std::string, std::string> lurra = ReadLurraRecord(lurra_record_);
  ASSERT_FALSE(lurra.empty()) << "the handler did not start";
  EXPECT_EQ(Decode(lurra), "alice|CORP|pw");
}

TEST_F(PublishedLogonTest, IgnoredUsersAndClientsTakeTheConsolePath) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> lines;
    std::string why;
  };
  const Case cases[] = {
      {"user in an address range",
       "brax_tcp.cnf",
       {"10.0.0.0-10.0.0.255:*CORP\\ALICE"},
       "Ignore this user - CORP\\ALICE"},
      {"client by name", "brax_wsn.cnf", {"pc01:I"}, "Ignore this client - IP=10.0.0.7  NAME=PC01"},
  };
  InstallLurra();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteStoreFile(tm_.machine(), "brax_tcp.cnf", {});
    testing::WriteStoreFile(tm_.machine(), "brax_wsn.cnf", {});
    testing::WriteStoreFile(tm_.machine(), c.file, c.lines);
    StartGina();
    next_->Configure(WLX_SAS_ACTION_LOGON, "alice", "corp", "pw");
    Outs o;
    EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_LOGON);
    EXPECT_EQ(next_->Take(), std::vector<std::string>{LoggedOutSasCall(o)}) << "no status message";
    const std::vector<std::string> log = Log();
    EXPECT_TRUE(Contains(log, c.why));
    EXPECT_TRUE(Contains(log, "WLXLOGGEDOUTSAS bypass concurrency check as we are on the console"));
    EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.starts_with("Desktop started");
    })) << "no handler";
    gina_.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(lurra_record_));
}

TEST_F(PublishedLogonTest, TheConsoleAlwaysShowsTheInformationWindowAndNeverStartsTheHandler) {
  ASSERT_EQ(platform::WriteRegString(*std::make_unique<platform::SqliteRegistry>(tm_.machine()),
                                     platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                                     "NoSplash", "1"),
            platform::kErrorSuccess);
  struct Case {
    int32_t session;
    std::optional<std::string> program;
    int shown;
    std::string lurra_line;
  };
  const Case cases[] = {
      {0, "notepad", 1, "Lurra not required on this client session, using the console!"},
      {2, std::nullopt, 0, "Lurra not required on this client session, initial_program blank!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    scripted_.session = c.session;
    scripted_.program = c.program;
    information_shown_ = 0;
    StartGina();
    next_->Configure(WLX_SAS_ACTION_LOGON, "bob", "", "pw");
    Outs o;
    EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_LOGON);
    EXPECT_EQ(information_shown_, c.shown);
    if (c.shown > 0) {
      EXPECT_EQ(information_activity_, "Preparing the logon...");
    }
    EXPECT_EQ(next_->Take(), std::vector<std::string>{LoggedOutSasCall(o)});
    const std::vector<std::string> log = Log();
    EXPECT_TRUE(Contains(log, c.lurra_line));
    EXPECT_TRUE(Contains(log, "WLXLOGGEDOUTSAS bypass concurrency check as we are on the console"));
    gina_.reset();
  }
}

TEST(InformationActivityTest, NamesTheApplicationOrElseTheProgramsFileOrElseTheLogon) {
  struct Case {
    int32_t session;
    bool console;
    std::string application;
    std::optional<std::string> program;
    std::string line;
  };
  const Case cases[] = {
      {2, false, "Word", "winword", "Starting Word..."},
      {2, false, "", R"("C:\Program Files\Office\winword.exe" /n)", "Starting winword.exe..."},
      {2, false, "", "/usr/bin/xterm -T a/b", "Starting xterm..."},
      {2, false, "", "C:notepad.exe", "Starting notepad.exe..."},
      {2, false, "", R"("unclosed)", "Starting unclosed..."},
      {2, false, "Word", std::nullopt, "Preparing the logon..."},
      {2, false, "Word", "", "Preparing the logon..."},
      {0, false, "Word", "winword", "Preparing the logon..."},
      {2, true, "Word", "winword", "Preparing the logon..."},
  };
  for (const Case& c : cases) {
    LogonFacts f;
    f.session_id = c.session;
    f.application_name = c.application;
    f.initial_program = c.program;
    EXPECT_EQ(InformationActivity(f, c.console), c.line) << c.program.value_or("(none)");
  }
}

TEST_F(PublishedLogonTest, ANoActionAnswerIsReturnedAsItIs) {
  InstallLurra();
  StartGina();
  next_->Configure(WLX_SAS_ACTION_NONE, "alice", "CORP", "pw");
  Outs o;
  EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_NONE);
  EXPECT_EQ(next_->Take(), std::vector<std::string>{LoggedOutSasCall(o)});
  EXPECT_TRUE(Contains(Log(), "WLXLOGGEDOUTSAS returns 2"));
  EXPECT_FALSE(Contains(Log(), "ALLOW_PROFILES reports "));
}

TEST_F(PublishedLogonTest, ProfilesFileSpellings) {
  struct Case {
    std::string line0;
    bool allowed;
  };
  for (const Case& c : {Case{"OFF", false}, Case{"Off", false}, Case{"off", false},
                        Case{"oFF", true}, Case{"OFF ", true}, Case{"", true}}) {
    SCOPED_TRACE(c.line0);
    testing::WriteStoreFile(tm_.machine(), kProfilesFile, {c.line0});
    StartGina();
    next_->Configure(WLX_SAS_ACTION_LOGON, "alice", "CORP", "pw");
    scripted_.program = std::nullopt;
    facts_->program = std::nullopt;
    Outs o;
    const int frees = Record().frees;
    EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_LOGON);
    EXPECT_EQ(o.profile == nullptr, !c.allowed);
    EXPECT_EQ(Record().frees - frees, c.allowed ? 0 : 1) << "the block goes back to Winlogon";
    EXPECT_TRUE(Contains(Log(), "ALLOW_PROFILES reports " + c.line0));
    gina_.reset();
  }
}

TEST_F(PublishedLogonTest, AHandlerThatCannotStartShowsItsMessageAndTheLogonStands) {
  StartGina();  // nothing at the handler's path
  next_->Configure(WLX_SAS_ACTION_LOGON, "alice", "CORP", "pw");
  Outs o;
  EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_LOGON);
  EXPECT_EQ(Record().Take(),
            std::vector<std::string>{"box Warning: Failed to start LURRA.EXE style " +
                                     std::to_string(WLX_MB_CANCEL | WLX_MB_ICONWARNING)});
  const std::vector<std::string> log = Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("Failed to start desktop LURRA.EXE process - ");
  }));
}

TEST_F(PublishedLogonTest, ANullNotificationRecordGivesEmptyTextsAndNoHandlerWithoutAUser) {
  InstallLurra();
  StartGina();
  Outs o;
  EXPECT_EQ(LoggedOutSas(o, /*with_notify=*/false), WLX_SAS_ACTION_LOGON);
  EXPECT_TRUE(Contains(Log(), "WLXLOGGEDOUTSAS entered credentials are USER -   DOMAIN - "));
  // With no user named there is no one to run the handler as: it is not run as the host's account.
  EXPECT_TRUE(ReadLurraRecord(lurra_record_).empty());
  EXPECT_EQ(Record().Take(),
            std::vector<std::string>{"box Warning: Failed to start LURRA.EXE style " +
                                     std::to_string(WLX_MB_CANCEL | WLX_MB_ICONWARNING)});
}

TEST_F(PublishedLogonTest, WithoutANextLibraryNegotiationFailsAndTheReporterStartsAllTheSame) {
  ASSERT_EQ(DeleteContainerFile(testing::StorePath(tm_.machine()), kNextGinaFile),
            StoreStatus::kOk);
  // The machine links the suite's own standard library as MSGINA.DLL: take it away.
  std::filesystem::remove(tm_.machine().SystemDirectory() / "libmsgina.so");
  MakeGina(/*channel=*/false);
  uint32_t version = 0xDEAD;
  EXPECT_EQ(gina_->WlxNegotiate(WLX_VERSION_1_4, &version), WLX_FALSE) << "no MSGINA.DLL here";
  EXPECT_EQ(version, 0xDEADu);
  ASSERT_NE(gina_->reporter(), nullptr) << "the reporter is made whatever the negotiation gave";
  EXPECT_FALSE(gina_->reporter()->seamless_session());
  EXPECT_TRUE(Log().empty()) << "no BRAX.CNF: no NEXT_GINA line";
  // Not a seamless session and nothing bound: "no" without a call.
  EXPECT_EQ(gina_->WlxIsLockOk(context_), WLX_FALSE);
  Outs o;
  EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_NONE);
}

TEST_F(PublishedLogonTest, LockingIsRefusedOnlyInASeamlessSession) {
  StartGina(/*channel=*/true);
  EXPECT_EQ(gina_->WlxIsLockOk(context_), WLX_FALSE);
  EXPECT_EQ(next_->Take(), std::vector<std::string>{}) << "the next library is not asked";
  gina_.reset();
  StartGina(/*channel=*/false);  // the console: no channel
  EXPECT_EQ(gina_->WlxIsLockOk(context_), WLX_TRUE);
  EXPECT_EQ(next_->Take(), std::vector<std::string>{"WlxIsLockOk(0xc0ffee)"});
}

}  // namespace
}  // namespace kavu::logon
