// The Windows XP path on a 5.1 machine: the library logs the user on itself, starts the
// handler (a stand-in) with the user's environment, waits for it and tears the session down,
// keeping the client records in the registry.
#include "logon/xp_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "logon/tests/gina_harness.h"
#include "platform/accounts/account_store.h"
#include "platform/base/hex.h"
#include "platform/desktop/child_process.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "shared/credential_handoff.h"
#include "tests/support/child_process.h"

namespace kavu::logon {
namespace {

using namespace std::chrono_literals;
using platform::Hive;
using testing::Record;

// Takes the default temporary machine and reports version "5.1"; SetUp asserts IsWindowsXp on it,
// so every fixture test runs the XP path.
platform::MachineConfig XpMachine() {
  platform::MachineConfig c = kavu::testing::TempMachine::DefaultConfig();
  c.os_version = "5.1";
  return c;
}

// Writes each step into the Winlogon record, after the next library's calls that came first,
// so that the record is one ordered trace; at each pause it notes the client records.
class TracingControl final : public XpSessionControl {
 public:
  // The hook on Record().before pulls in the next library's pending calls ahead of every new
  // entry, so entries from both sources land in the order they happened.
  TracingControl(testing::NextRecord& next, const platform::Machine& machine)
      : next_(next), registry_(machine) {
    Record().before = [this] { Drain(); };
  }
  // The hook captures this, so it must be cleared here; a later Add would otherwise call into a
  // destroyed control.
  ~TracingControl() override { Record().before = nullptr; }
  // Pauses nothing; it records the asked duration with the value names under kClientsKey and the
  // key names under kSessionsKey, so the trace shows which records exist at each pause, e.g.
  // "sleep 500 clients[PC01] sessions[2]".
  void Sleep(std::chrono::milliseconds d) override {
    Drain();
    std::vector<std::string> clients, sessions;
    registry_.EnumValues(Hive::kLocalMachine, kClientsKey, &clients);
    registry_.EnumKeys(Hive::kLocalMachine, kSessionsKey, &sessions);
    Record().Add("sleep " + std::to_string(d.count()) + " clients[" + platform::Join(clients, ",") +
                 "] sessions[" + platform::Join(sessions, ",") + "]");
  }
  // Returns whatever outcome the test chose and writes ":77" into display only for kStay; the
  // first test later reads that back from the handler as "display=:77".
  std::optional<platform::SessionLogonOutcome> ReportLogon(int32_t session, const std::string& user,
                                                           const std::string& domain,
                                                           std::string* display) override {
    Drain();
    Record().Add("logon " + std::to_string(session) + " " + user + " " + domain);
    if (outcome == platform::SessionLogonOutcome::kStay) *display = ":77";
    return outcome;
  }
  void KillSessionProcesses(int32_t session) override {
    Drain();
    Record().Add("kill " + std::to_string(session));
  }
  void ResetSession(int32_t session) override {
    Drain();
    Record().Add("reset " + std::to_string(session));
  }
  // Take empties the next library's list, so each call is copied into the record once, prefixed
  // with "next ".
  void Drain() {
    for (std::string& call : next_.Take()) Record().Add("next " + call);
  }
  // Public so a test can pick the answer to the logon; std::nullopt is the "no terminal server"
  // case in the placement test.
  std::optional<platform::SessionLogonOutcome> outcome = platform::SessionLogonOutcome::kStay;

 private:
  testing::NextRecord& next_;
  platform::SqliteRegistry registry_;
};

// Gone, or a zombie that only its parent can reap.
bool GoneOrZombie(pid_t pid) {
  // A missing /proc entry leaves line empty, which counts as gone. The state letter follows the
  // command name's closing parenthesis, so "1234 (sleep) Z 1 ..." contains ") Z " and counts as a
  // zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return line.empty() || line.find(") Z ") != std::string::npos;
}

class XpSessionTest : public testing::GinaHarness {
 protected:
  XpSessionTest() : GinaHarness(XpMachine()) {}

  // Session 2 from client PC01 is the session the logon runs in; the traces expect "logon 2 alice
  // TS1" and "kill 2".
  void SetUp() override {
    GinaHarness::SetUp();
    ASSERT_TRUE(tm_.machine().IsWindowsXp());
    platform::AccountStore accounts(tm_.machine(), 1000);
    ASSERT_TRUE(accounts.AddUser("alice", "right"));
    PutSession(2, "PC01");
  }

  // control_ keeps a raw pointer to the object whose ownership goes to the caller, so it stays
  // valid only while that owner holds it.
  std::unique_ptr<XpSessionControl> MakeControl() override {
    auto control = std::make_unique<TracingControl>(*next_, tm_.machine());
    control_ = control.get();
    return control;
  }

  void PutSession(uint32_t id, const std::string& client,
                  platform::ConnectState state = platform::ConnectState::kActive) {
    platform::SessionInfo info;
    info.id = id;
    info.client_name = client;
    info.state = state;
    std::string error;
    ASSERT_TRUE(platform::SessionTable(tm_.machine()).Put(info, &error)) << error;
  }

  // Returns std::nullopt when no value with that client name exists, which the tests use to check
  // that a record was taken back.
  std::optional<std::string> ClientRecord(const std::string& name) {
    platform::SqliteRegistry registry(tm_.machine());
    return platform::ReadRegString(registry, Hive::kLocalMachine, kClientsKey, name);
  }
  void SetClientRecord(const std::string& name, const std::string& session) {
    platform::SqliteRegistry registry(tm_.machine());
    ASSERT_EQ(platform::WriteRegString(registry, Hive::kLocalMachine, kClientsKey, name, session),
              platform::kErrorSuccess);
  }
  bool SessionKeyExists(int session) {
    platform::SqliteRegistry registry(tm_.machine());
    return registry.OpenKey(Hive::kLocalMachine,
                            std::string(kSessionsKey) + "\\" + std::to_string(session)) ==
           platform::kErrorSuccess;
  }

  // Draining first catches next-library calls made after the control's last step. Take then
  // empties the record, so a later call inside a loop sees only the new entries.
  std::vector<std::string> Trace() {
    control_->Drain();
    return Record().Take();
  }

  TracingControl* control_ = nullptr;
};

TEST_F(XpSessionTest, APublishedSessionRunsToItsEndInOrder) {
  InstallLurra();
  StartGina();
  next_->Configure(WLX_SAS_ACTION_LOGON, "alice", "TS1", "right");
  Outs o;
  EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_LOGOFF);
  // The client record for PC01 and the key for session 2 exist during the first pause and are both
  // gone at the second, before the logoff message and the kill.
  const std::vector<std::string> expected = {
      "next " + LoggedOutSasCall(o),
      "next WlxDisplayStatusMessage(0xc0ffee,(nil),2,\"Authenticating\",\"Default Scanning "
      "Message\")",
      "next WlxRemoveStatusMessage(0xc0ffee)",
      "logon 2 alice TS1",
      "desktop Default",
      "sleep 500 clients[PC01] sessions[2]",
      "desktop Winlogon",
      // The records are gone before "Logging off" shows.
      "sleep 500 clients[] sessions[]",
      "next WlxDisplayStatusMessage(0xc0ffee,(nil),2,\"Logoff\",\"Logging off\")",
      "kill 2",
      "next WlxRemoveStatusMessage(0xc0ffee)",
      "reset 2",
      "sleep 500 clients[] sessions[]",
  };
  EXPECT_EQ(Trace(), expected);

  // The handler ran with the hand-off of the user's credentials and the user's environment.
  std::ifstream in(lurra_record_);
  // The handler's record file holds one value per line: argument count, credential argument, key,
  // a descriptor line and the display. substr(4) drops each line's four-character prefix.
  std::string argc_line, arg_line, key_line;
  std::getline(in, argc_line);
  std::getline(in, arg_line);
  std::getline(in, key_line);
  ASSERT_EQ(argc_line, "argc=2");
  // BytesFromHex gives std::nullopt on bad hex. The size check must pass before the fixed-extent
  // span of 32 bytes is built from the data.
  std::optional<std::vector<uint8_t>> key = platform::BytesFromHex(key_line.substr(4));
  ASSERT_TRUE(key && key->size() == 32) << key_line;
  EXPECT_EQ(
      UnscrambleCredentials(arg_line.substr(4), std::span<const uint8_t, 32>(key->data(), 32)),
      "alice|TS1|right");
  const std::vector<std::string> log = Log();
  for (const char* line : {"Do_Support_Apps called", "Do_Support_Apps starting userlogon.cmd",
                           "Do_Support_Apps starting RDPClip.exe", "CreateEnvironmentBlock",
                           "Free environment block memory"}) {
    EXPECT_TRUE(testing::Contains(log, line)) << line;
  }
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("Lurra.Exe started for session 2 on PID ");
  }));
  // On the Default desktop that the terminal server gave with the logon.
  std::string fd3_line, display_line;
  // fd3_line is read only to step past the fourth line; the display is on the fifth.
  std::getline(in, fd3_line);
  std::getline(in, display_line);
  EXPECT_EQ(display_line, "display=:77");
}

TEST_F(XpSessionTest, TheSessionsApplicationIsGoneWhenItsEndReturnsThoughItIgnoresTerm) {
  InstallLurra();
  // The application notes its pid and waits, deaf to SIGTERM, as the same process.
  const std::filesystem::path pid_file = tm_.root() / "records" / "application.pid";
  const std::filesystem::path script = tm_.root() / "deaf-application";
  // The pid goes to a ".part" file first and is then renamed, so exists() turns true only once the
  // whole number is written. exec keeps that pid for sleep.
  std::ofstream(script) << "#!/bin/sh\ntrap '' TERM\necho $$ > " << pid_file.string()
                        << ".part\nmv " << pid_file.string() << ".part " << pid_file.string()
                        << "\nexec sleep 60\n";
  // Makes the script executable so the session can start it.
  std::filesystem::permissions(script, std::filesystem::perms::all);
  scripted_.program = "C:\\deaf-application";
  StartGina();
  next_->Configure(WLX_SAS_ACTION_LOGON, "alice", "TS1", "right");
  pid_t application = -1;
  // Killed when the test ends, whatever became of it.
  struct Killer {
    pid_t& pid;
    ~Killer() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } killer{application};
  // The handler stand-in ends at once: the session ends as soon as the application has started.
  std::thread reader([&] {
    kavu::testing::WaitUntil([&] { return std::filesystem::exists(pid_file); }, 20s);
    std::ifstream(pid_file) >> application;
  });
  Outs o;
  EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_LOGOFF);
  reader.join();
  ASSERT_GT(application, 0) << "the application did not start";
  EXPECT_TRUE(GoneOrZombie(application)) << "the application outlived its session's end";
}

TEST_F(XpSessionTest, ALogonTheTerminalServerPlacesElsewhereEndsBeforeAnyProgram) {
  struct Case {
    const char* name;
    std::optional<platform::SessionLogonOutcome> outcome;
  };
  // The device left session 5 without logging off: its logon may go back there.
  PutSession(5, "PC01", platform::ConnectState::kDisconnected);
  InstallLurra();
  for (const Case& c : {Case{"moved to the user's session", platform::SessionLogonOutcome::kMoved},
                        Case{"ended", platform::SessionLogonOutcome::kEnded},
                        Case{"no terminal server", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // Rewritten each round so every case starts with the same record.
    SetClientRecord("PC01", "5");
    StartGina();
    control_->outcome = c.outcome;
    next_->Configure(WLX_SAS_ACTION_LOGON, "alice", "TS1", "right");
    Outs o;
    EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_LOGOFF);
    const std::vector<std::string> trace = Trace();
    ASSERT_FALSE(trace.empty());
    // The trace ending at the logon report means no desktop switch, pause, kill or reset followed.
    EXPECT_EQ(trace.back(), "logon 2 alice TS1") << "nothing of the session's own runs";
    EXPECT_FALSE(std::filesystem::exists(lurra_record_));
    EXPECT_FALSE(SessionKeyExists(2));
    EXPECT_EQ(ClientRecord("PC01"), "5") << "the waiting session keeps its record";
    // Ends this round's library instance so the next StartGina begins fresh.
    gina_.reset();
  }
}

TEST_F(XpSessionTest, AnEmptyOrMissingProgramBecomesExplorerOfSystemRoot) {
  for (std::optional<std::string> program :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    SCOPED_TRACE(program ? "empty" : "missing");
    // "" and std::nullopt are distinct inputs: an empty program versus none at all. Both must log
    // explorer.exe under the system root.
    scripted_.program = program;
    StartGina();
    next_->Configure(WLX_SAS_ACTION_NONE, "alice", "TS1", "right");
    Outs o;
    EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_NONE);
    EXPECT_TRUE(testing::Contains(
        Log(), "                   - Initial Program       : C:\\WINDOWS\\explorer.exe"));
    // Empties the record so the next round's trace starts clean.
    Trace();
    gina_.reset();
  }
}

TEST_F(XpSessionTest, ASecondLogonFromARegisteredClientIsLoggedOffBeforeTheDialog) {
  // Session 7 is active and belongs to PC01, so the record "7" is valid. The logon is refused at
  // once, and the record is kept.
  PutSession(7, "PC01");
  SetClientRecord("PC01", "7");
  StartGina();
  next_->Configure(WLX_SAS_ACTION_LOGON, "alice", "TS1", "right");
  Outs o;
  EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_LOGOFF);
  EXPECT_EQ(Trace(), std::vector<std::string>{}) << "the next library is never called";
  EXPECT_EQ(ClientRecord("PC01"), "7");
  EXPECT_EQ(information_shown_, 0);
}

TEST_F(XpSessionTest, StaleRecordsAreReplacedAndAFailedLogonRemovesItsOwn) {
  struct Case {
    const char* name;
    std::string owner;
  };
  PutSession(8, "OTHER");
  // Each owner is stale in a different way: "9" names no session, "8" names OTHER's session, and
  // "x" is no session number.
  for (const Case& c : {Case{"session gone", "9"}, Case{"session of another client", "8"},
                        Case{"not a number", "x"}}) {
    SCOPED_TRACE(c.name);
    SetClientRecord("PC01", c.owner);
    StartGina();
    next_->Configure(WLX_SAS_ACTION_NONE, "alice", "TS1", "right");
    Outs o;
    EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_NONE);
    EXPECT_EQ(Trace(), std::vector<std::string>{"next " + LoggedOutSasCall(o)});
    EXPECT_EQ(ClientRecord("PC01"), std::nullopt) << "the cancelled logon takes its record back";
    gina_.reset();
  }
}

TEST_F(XpSessionTest, AFailedOwnLogonStillCleansTheSessionUp) {
  InstallLurra();
  StartGina();
  // The next library accepted what our own logon refuses.
  next_->Configure(WLX_SAS_ACTION_LOGON, "alice", "TS1", "wrong");
  Outs o;
  EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_LOGOFF);
  const std::vector<std::string> trace = Trace();
  // Guards trace.end() - 5 below against a trace shorter than five entries.
  ASSERT_GE(trace.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(trace.end() - 5, trace.end()),
      (std::vector<std::string>{
          "next WlxDisplayStatusMessage(0xc0ffee,(nil),2,\"Logoff\",\"Logging off\")", "kill 2",
          "next WlxRemoveStatusMessage(0xc0ffee)", "reset 2", "sleep 500 clients[] sessions[]"}));
  EXPECT_FALSE(std::filesystem::exists(lurra_record_)) << "no handler without our own logon";
  EXPECT_FALSE(SessionKeyExists(2));
  EXPECT_EQ(ClientRecord("PC01"), std::nullopt);
}

TEST_F(XpSessionTest, LogoffRemovesTheRecordsOfItsSession) {
  StartGina();
  // Only the record pointing at the fixture's session 2 may go; PC09's record for session 3 must
  // stay.
  SetClientRecord("PC01", "2");
  SetClientRecord("PC09", "3");
  gina_->WlxLogoff(context_);
  EXPECT_EQ(ClientRecord("PC01"), std::nullopt);
  EXPECT_EQ(ClientRecord("PC09"), "3");
  EXPECT_EQ(next_->Take(), std::vector<std::string>{"WlxLogoff(0xc0ffee)"});
}

TEST_F(XpSessionTest, AnUnknownSessionTakesTheConsolePath) {
  // With session -1 the library passes the next library's answer through unchanged (LOGON) and
  // writes no client record.
  scripted_.session = -1;
  InstallLurra();
  StartGina();
  next_->Configure(WLX_SAS_ACTION_LOGON, "alice", "TS1", "right");
  Outs o;
  EXPECT_EQ(LoggedOutSas(o), WLX_SAS_ACTION_LOGON);
  EXPECT_EQ(Trace(), std::vector<std::string>{"next " + LoggedOutSasCall(o)});
  EXPECT_EQ(ClientRecord("PC01"), std::nullopt);
}

// Signal 0 only checks that the pid exists; ESRCH means no such process.
bool Gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(PlatformSessionControlTest, EndsTheSessionsProgramsButItsMachineryAndOtherSessions) {
  kavu::testing::TempMachine tm;
  // A program under one of the kept names: a copy of sleep called openbox.
  const std::filesystem::path kept = tm.root() / "openbox";
  // A copy of sleep named openbox runs as a program under a kept name.
  std::filesystem::copy_file(platform::FindProgram("sleep"), kept);
  const std::string root = tm.machine().RootEnvironmentEntry();
  // KAVU_SESSION in the environment ties each child to a session: two to session 9 and one to
  // session 8.
  kavu::testing::ChildProcess program({platform::FindProgram("sleep").string(), "30"},
                                      {root, "KAVU_SESSION=9"});
  kavu::testing::ChildProcess machinery({kept.string(), "30"}, {root, "KAVU_SESSION=9"});
  kavu::testing::ChildProcess other_session({platform::FindProgram("sleep").string(), "30"},
                                            {root, "KAVU_SESSION=8"});
  // Waits until session 9 shows both of its children, so the kill below cannot run before they are
  // visible.
  ASSERT_TRUE(kavu::testing::WaitUntil(
      [&] { return platform::SessionProcesses(tm.machine(), 9).size() == 2; }));
  PlatformSessionControl(tm.machine()).KillSessionProcesses(9);
  EXPECT_TRUE(kavu::testing::WaitUntil([&] { return Gone(program.pid()); }, 5s));
  EXPECT_TRUE(machinery.running());
  EXPECT_TRUE(other_session.running());
}

TEST(KeptSessionProgramsTest, TheSessionMachinerySurvives) {
  for (const char* kept :
       {"CSRSS.EXE", "smss.exe", "WINLOGON.EXE", "KAVU-WINLOGON.EXE", "XVFB.EXE", "OPENBOX.EXE"}) {
    // "smss.exe" in lower case is kept alongside upper-case names, so these cases match regardless
    // of case.
    EXPECT_TRUE(IsKeptSessionProgram(kept)) << kept;
  }
  // "KAVU-WINLOGON" without ".EXE" is not kept, while "KAVU-WINLOGON.EXE" is, so the whole name
  // including the extension must match.
  for (const char* ended : {"XTERM.EXE", "LURRA.EXE", "NOTEPAD.EXE", "KAVU-WINLOGON"}) {
    EXPECT_FALSE(IsKeptSessionProgram(ended)) << ended;
  }
}

}  // namespace
}  // namespace kavu::logon
