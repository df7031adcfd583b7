/*
 * Exercises the session table kept in an SQLite file under the machine root. Put replaces a row by
 * id, List returns rows ordered by id, and SetState and Remove fail on a missing id. Files written
 * with older, narrower schemas are read with zero or empty defaults and gain the new columns on
 * the next write. Other tests cover display lookup by desktop name, the recorded started program,
 * the kavu-sessions tool sharing the file from another process, refusal of writes by a
 * non-administrator, connect-state parsing, and reading a process's session from its environment.
 */
#include "platform/sessions/session_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "platform/perfdata/proc_processes.h"
#include "platform/sessions/sessions_tool.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using testing::ChildProcess;
using testing::TempMachine;

// Every field is set away from its default, some strings containing a tab, a newline or
// backslashes, so a dropped or mangled column shows up as an inequality.
SessionInfo Full(uint32_t id) {
  SessionInfo s;
  s.id = id;
  s.state = ConnectState::kDisconnected;
  s.user = "alice";
  s.domain = "FARM";
  s.client_name = "WS\t1";
  s.client_address = "127.0.0.50";
  s.initial_program = "C:\\Apps\\word.exe /n";
  s.working_directory = "C:\\Users\\alice\nDocs";
  s.desktop_width = 8192;
  s.desktop_height = 768;
  s.winlogon_display = ":40";
  s.default_display = ":41";
  s.connection = 6;
  return s;
}

// Writes the table file as an older server left it.
::testing::AssertionResult WriteOldTable(const SessionTable& table, const char* sql) {
  // The table file may not exist yet, so its directory is made before SQLite opens it.
  std::filesystem::create_directories(table.File().parent_path());
  sqlite3* db = nullptr;
  int opened = sqlite3_open(table.File().c_str(), &db);
  // The SQL runs only if the open succeeded; otherwise `written` carries the open's error code, so
  // a single check below covers both steps.
  int written = opened == SQLITE_OK ? sqlite3_exec(db, sql, nullptr, nullptr, nullptr) : opened;
  sqlite3_close(db);
  if (written == SQLITE_OK) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (opened == SQLITE_OK ? "cannot write " : "cannot open ")
                                       << table.File() << ": " << sqlite3_errstr(written);
}

TEST(SessionTableTest, PutListSetStateAndRemove) {
  TempMachine tm;
  SessionTable table(tm.machine());
  bool ok = false;
  // `ok` tells an empty table apart from a failed read, since both return an empty list.
  EXPECT_TRUE(table.List(&ok).empty());
  EXPECT_TRUE(ok);
  std::string error;
  ASSERT_TRUE(table.Put(Full(3), &error)) << error;
  SessionInfo listener;
  listener.id = 65536;
  listener.state = ConnectState::kListen;
  ASSERT_TRUE(table.Put(listener));
  SessionInfo console;
  console.id = 0;
  ASSERT_TRUE(table.Put(console));

  // The rows were put in the order 3, 65536, 0 but list as 0, 3, 65536, ordered by id.
  std::vector<SessionInfo> all = table.List();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], console);
  EXPECT_EQ(all[1], Full(3));
  EXPECT_EQ(all[2], listener);

  ASSERT_TRUE(table.SetState(3, ConnectState::kActive));
  EXPECT_EQ(table.Find(3)->state, ConnectState::kActive);
  SessionInfo changed = Full(3);
  changed.user = "bob";
  // Putting an existing id replaces that row, so the count stays at 3.
  ASSERT_TRUE(table.Put(changed));
  EXPECT_EQ(table.Find(3)->user, "bob");
  EXPECT_EQ(table.List().size(), 3u);

  EXPECT_FALSE(table.SetState(9, ConnectState::kActive, &error));
  EXPECT_EQ(error, "no session 9");
  ASSERT_TRUE(table.Remove(3));
  EXPECT_FALSE(table.Find(3).has_value());
  // A second Remove of the same id fails, because the row is already gone.
  EXPECT_FALSE(table.Remove(3, &error));
}

TEST(SessionTableTest, ATableWithoutDesktopSizesReadsAsZeroAndTakesThemOnTheNextWrite) {
  TempMachine tm;
  SessionTable table(tm.machine());
  // An eight-column schema with no sizes, displays, connection or program; carol's row has state
  // 4, which parses as Disconnected.
  ASSERT_TRUE(WriteOldTable(table,
                            "CREATE TABLE sessions(id INTEGER PRIMARY KEY, state INTEGER NOT NULL,"
                            " user TEXT NOT NULL, domain TEXT NOT NULL, client_name TEXT NOT NULL,"
                            " client_address TEXT NOT NULL, initial_program TEXT NOT NULL,"
                            " working_directory TEXT NOT NULL);"
                            "INSERT INTO sessions VALUES(5, 4, 'carol', '', 'WS', '', '', '');"));

  ASSERT_EQ(table.List().size(), 1u) << "an old table reads before any write";
  ASSERT_TRUE(table.Put(Full(3)));
  std::vector<SessionInfo> all = table.List();
  ASSERT_EQ(all.size(), 2u);
  // Full(3) lists first because id 3 sorts before carol's 5.
  EXPECT_EQ(all[0], Full(3));
  EXPECT_EQ(all[1].user, "carol");
  EXPECT_EQ(all[1].desktop_width, 0u);
  EXPECT_EQ(all[1].default_display, "");
}

// Only "Default" and "Winlogon" resolve, in any letter case; any other name, a session with empty
// displays, and an unknown session all give an empty string.
TEST(SessionTableTest, ADesktopOfASessionResolvesByNameToItsDisplay) {
  TempMachine tm;
  SessionTable table(tm.machine());
  ASSERT_TRUE(table.Put(Full(3)));
  SessionInfo starting = Full(4);
  starting.winlogon_display.clear();
  starting.default_display.clear();
  ASSERT_TRUE(table.Put(starting));
  const struct {
    uint32_t id;
    const char* name;
    const char* display;
  } cases[] = {{3, "Default", ":41"},  {3, "Winlogon", ":40"},  {3, "default", ":41"},
               {3, "WINLOGON", ":40"}, {3, "Screen-saver", ""}, {3, "", ""},
               {4, "Default", ""},     {9, "Default", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(SessionDesktopDisplay(tm.machine(), c.id, c.name), c.display)
        << c.id << " " << c.name;
  }
}

TEST(SessionTableTest, ATableWithSizesButWithoutDisplaysReadsAndTakesThemOnTheNextWrite) {
  TempMachine tm;
  SessionTable table(tm.machine());
  ASSERT_TRUE(WriteOldTable(table,
                            "CREATE TABLE sessions(id INTEGER PRIMARY KEY, state INTEGER NOT NULL,"
                            " user TEXT NOT NULL, domain TEXT NOT NULL, client_name TEXT NOT NULL,"
                            " client_address TEXT NOT NULL, initial_program TEXT NOT NULL,"
                            " working_directory TEXT NOT NULL, desktop_width INTEGER NOT NULL,"
                            " desktop_height INTEGER NOT NULL);"
                            "INSERT INTO sessions VALUES(5, 4, 'carol', '', 'WS', '', '', '', 1024,"
                            " 768);"));

  std::vector<SessionInfo> before = table.List();
  ASSERT_EQ(before.size(), 1u) << "an old table reads before any write";
  EXPECT_EQ(before[0].desktop_width, 1024u) << "the sizes it has are kept";
  ASSERT_TRUE(table.Put(Full(3)));
  // Reading Full(3) back whole shows that the display and connection columns were added by the
  // write.
  EXPECT_EQ(table.Find(3), Full(3));
  EXPECT_EQ(SessionDesktopDisplay(tm.machine(), 3, "Default"), ":41");
}

// RecordSessionProgram stores the identity StartedProcessOf reports for the pid in one session's
// row only. Later Put and SetState calls keep it, and a removed and re-added id starts with none.
TEST(SessionTableTest, TheStartedProgramIsKeptByLaterPutsAndGoesWithTheSession) {
  TempMachine tm;
  SessionTable table(tm.machine());
  ASSERT_TRUE(table.Put(Full(3)));
  ASSERT_TRUE(table.Put(Full(4)));
  EXPECT_EQ(table.Find(3)->program, StartedProcess{}) << "none until its starter records it";
  ChildProcess program({"/bin/sleep", "600"});
  std::string error;
  ASSERT_TRUE(RecordSessionProgram(tm.machine(), 3, program.pid(), &error)) << error;
  const std::optional<StartedProcess> started = StartedProcessOf(program.pid());
  ASSERT_TRUE(started);
  EXPECT_EQ(table.Find(3)->program, *started);
  EXPECT_EQ(table.Find(4)->program, StartedProcess{});

  // The terminal server writes the session anew as its clients come and go.
  SessionInfo taken = Full(3);
  taken.connection = 7;
  taken.state = ConnectState::kActive;
  ASSERT_TRUE(table.Put(taken));
  ASSERT_TRUE(table.SetState(3, ConnectState::kDisconnected));
  std::optional<SessionInfo> now = table.Find(3);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->connection, 7u);
  EXPECT_EQ(now->program, *started);

  EXPECT_FALSE(RecordSessionProgram(tm.machine(), 9, program.pid(), &error));
  EXPECT_EQ(error, "no session 9");
  const pid_t gone = program.pid();
  program.Stop();
  // A pid that has already exited is refused and leaves the row's program empty.
  EXPECT_FALSE(RecordSessionProgram(tm.machine(), 4, gone, &error));
  EXPECT_EQ(table.Find(4)->program, StartedProcess{});

  // A later session of the id has a program of its own.
  ASSERT_TRUE(table.Remove(3));
  ASSERT_TRUE(table.Put(Full(3)));
  EXPECT_EQ(table.Find(3)->program, StartedProcess{});
}

// This schema has every column up to `connection` but none for the started program.
TEST(SessionTableTest, ATableWithoutTheStartedProgramReadsAndTakesItOnTheNextWrite) {
  TempMachine tm;
  SessionTable table(tm.machine());
  ASSERT_TRUE(WriteOldTable(table,
                            "CREATE TABLE sessions(id INTEGER PRIMARY KEY, state INTEGER NOT NULL,"
                            " user TEXT NOT NULL, domain TEXT NOT NULL, client_name TEXT NOT NULL,"
                            " client_address TEXT NOT NULL, initial_program TEXT NOT NULL,"
                            " working_directory TEXT NOT NULL, desktop_width INTEGER NOT NULL,"
                            " desktop_height INTEGER NOT NULL, winlogon_display TEXT NOT NULL,"
                            " default_display TEXT NOT NULL, connection INTEGER NOT NULL);"
                            "INSERT INTO sessions VALUES(5, 0, 'carol', '', 'WS', '', 'xterm', '',"
                            " 1024, 768, ':40', ':41', 2);"));

  std::vector<SessionInfo> before = table.List();
  ASSERT_EQ(before.size(), 1u) << "an old table reads before any write";
  EXPECT_EQ(before[0].connection, 2u);
  EXPECT_EQ(before[0].program, StartedProcess{});
  ChildProcess program({"/bin/sleep", "600"});
  std::string error;
  ASSERT_TRUE(RecordSessionProgram(tm.machine(), 5, program.pid(), &error)) << error;
  std::optional<SessionInfo> after = table.Find(5);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->program.pid, program.pid());
  EXPECT_EQ(after->default_display, ":41");
}

// kavu-sessions on the machine, in a process of its own.
testing::RunResult Tool(const TempMachine& tm, std::vector<std::string> args) {
  args.insert(args.begin(),
              {testing::ProgramPath("kavu-sessions").string(), "--root", tm.root().string()});
  return testing::RunProgram(args);
}

TEST(SessionTableTest, ToolInAnotherProcessChangesTheTableThisOneReads) {
  TempMachine tm;
  auto run = [&](std::vector<std::string> args) { return Tool(tm, std::move(args)); };
  EXPECT_EQ(run({"add", "2", "--state", "Disconnected", "--user", "bob", "--domain", "FARM",
                 "--client-name", "WS1"})
                .exit_code,
            0);
  SessionTable table(tm.machine());
  std::optional<SessionInfo> s = table.Find(2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->state, ConnectState::kDisconnected);
  EXPECT_EQ(s->user, "bob");
  EXPECT_EQ(s->client_name, "WS1");
  // set-state also takes the state's number; 0 lists as Active.
  EXPECT_EQ(run({"set-state", "2", "0"}).exit_code, 0);
  testing::RunResult list = run({"list"});
  EXPECT_EQ(list.exit_code, 0);
  // A listing line is tab-separated: id, state name, user, domain, client name, and then three
  // fields that are empty here.
  EXPECT_EQ(list.output, "2\tActive\tbob\tFARM\tWS1\t\t\t\n");
  EXPECT_EQ(run({"remove", "2"}).exit_code, 0);
  EXPECT_TRUE(table.List().empty());
}

// The table's writes interleave with writes by a second process on the same file; none of them may
// overwrite the other's rows.
TEST(SessionTableTest, AWritingTableAndAnotherProcessTakeTurnsWithoutLosingRows) {
  TempMachine tm;
  auto run = [&](std::vector<std::string> args) { return Tool(tm, std::move(args)); };
  // This table keeps its writing connection open across the other process's writes.
  SessionTable table(tm.machine());
  ASSERT_TRUE(table.Put(Full(1)));
  ASSERT_EQ(run({"add", "2", "--user", "bob"}).exit_code, 0);
  std::string error;
  ASSERT_TRUE(table.SetState(2, ConnectState::kDisconnected, &error)) << error;
  ASSERT_EQ(run({"remove", "1"}).exit_code, 0);
  EXPECT_FALSE(table.Remove(1, &error)) << "a row the other process removed is gone here too";
  ASSERT_TRUE(table.Put(Full(3)));
  testing::RunResult list = run({"list"});
  EXPECT_EQ(list.exit_code, 0);
  // Only the first line is checked: row 2 now carries the state this table set, and row 1 is gone.
  EXPECT_EQ(list.output.substr(0, list.output.find('\n')), "2\tDisconnected\tbob\t\t\t\t\t");
  std::vector<SessionInfo> all = table.List();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], Full(3));
}

// Usage errors exit with 2; a well-formed request that fails, such as removing an absent session
// or listing under a missing root, exits with 1.
TEST(SessionTableTest, ToolRefusesBadArguments) {
  TempMachine tm;
  std::string root = tm.root().string();
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 2},
      {{"add"}, 2},
      {{"add", "x"}, 2},
      {{"add", "-1"}, 2},
      {{"add", "1", "--state"}, 2},
      {{"add", "1", "--state", "Sleeping"}, 2},
      {{"add", "1", "--colour", "red"}, 2},
      {{"set-state", "1", "Bogus"}, 2},
      {{"remove", "1"}, 1},
      {{"list", "extra"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--root", root};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    // The empty case passes no arguments at all, not even `--root`.
    EXPECT_EQ(RunSessionsTool(c.args.empty() ? std::vector<std::string>{} : args, out, err), c.code)
        << (c.args.empty() ? "" : c.args[0]);
    // Every refusal writes a message to the error stream.
    EXPECT_FALSE(err.str().empty());
  }
  std::ostringstream out, err;
  EXPECT_EQ(RunSessionsTool({"--root", (tm.root() / "missing").string(), "list"}, out, err), 1);
}

TEST(SessionTableTest, OnlyTheAdministratorWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  TempMachine tm;
  SessionTable table(tm.machine());
  ASSERT_TRUE(table.Put(Full(1)));
  // A child that is not the machine's administrator may read but not write.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The forked child drops to uid and gid 65534. Exit 3 means the drop itself failed, and exit 1
  // means some write was allowed.
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::string error;
    bool refused = !table.Put(Full(2), &error) && !table.SetState(1, ConnectState::kReset) &&
                   !table.Remove(1) && !error.empty();
    _exit(refused ? 0 : 1);
  }
  int status = -1;
  bool ended = testing::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  // A child still running at the deadline is killed and reaped before the test fails.
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Root's table is unchanged by the refused writes.
  EXPECT_EQ(table.List(), std::vector<SessionInfo>{Full(1)});
}

// Names match in any case, and numbers 0 to 9 are accepted; 10, an empty string or an unknown name
// gives nullopt.
TEST(SessionTableTest, ConnectStatesParseByNameOrNumber) {
  struct Case {
    const char* text;
    std::optional<ConnectState> state;
  } cases[] = {{"Active", ConnectState::kActive},
               {"disconnected", ConnectState::kDisconnected},
               {"4", ConnectState::kDisconnected},
               {"9", ConnectState::kInit},
               {"ConnectQuery", ConnectState::kConnectQuery},
               {"10", std::nullopt},
               {"", std::nullopt},
               {"Gone", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ParseConnectState(c.text), c.state) << c.text;
  EXPECT_EQ(ConnectStateName(ConnectState::kShadow), "Shadow");
}

TEST(ProcessSessionTest, SessionComesFromTheEnvironment) {
  ChildProcess in_three({"/bin/sleep", "30"}, {"KAVU_SESSION=3"});
  ChildProcess bad({"/bin/sleep", "30"}, {"KAVU_SESSION=x"});
  ChildProcess none({"/usr/bin/env", "-u", "KAVU_SESSION", "/bin/sleep", "30"});
  ASSERT_TRUE(testing::WaitUntil([&] { return ProcessIdToSessionId(in_three.pid()) == 3u; }));
  // The test waits until the bad value is visible, because nullopt would also be returned before
  // the child's environment is readable.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return perf::ProcessEnvironmentHas(bad.pid(), "KAVU_SESSION=x"); }));
  EXPECT_EQ(ProcessIdToSessionId(bad.pid()), std::nullopt);
  // env replaces itself with sleep; wait until the environment is the one without the name.
  EXPECT_TRUE(testing::WaitUntil([&] { return ProcessIdToSessionId(none.pid()) == 0u; }));
  // This pid is above the 2^22 that Linux allows as pid_max, so no process has it.
  EXPECT_EQ(ProcessIdToSessionId(0x3FFFFFFF), std::nullopt);
}

}  // namespace
}  // namespace kavu::platform
