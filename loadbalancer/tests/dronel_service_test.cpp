// Dronel as the service ServerLoad on an emulated machine, started by kavu-sc and spoken to over
// TCP as the farm's clients do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "loadbalancer/tests/farm_client.h"
#include "loadbalancer/work_group.h"
#include "platform/accounts/account_store.h"
#include "platform/eventlog/event_log.h"
#include "platform/net/machine_address.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/db_file_container.h"
#include "tests/support/child_process.h"
#include "tests/support/same_bytes.h"
#include "tests/support/store_faults.h"
#include "tests/support/temp_machine.h"

namespace kavu::loadbalancer {
namespace {

using namespace std::chrono_literals;
using kavu::testing::ProgramPath;
using kavu::testing::RunProgram;
using kavu::testing::RunResult;
using kavu::testing::SameBytes;
using testing::FarmClient;

// The port the service is expected to listen on; every Ask and probe goes to it on the machine's
// loopback address.
constexpr uint16_t kPort = 30000;
// The byte that separates lines in a GETFILE reply: BRAX_SVR.TXT written as "TS1", "TS2" comes
// back as "TS1", ESC, "TS2".
const std::string kEsc = "\x1b";

// Every reply ends in one NUL, which ReadReply keeps, so an empty answer is a lone NUL and differs
// from a close with no bytes.
std::string Reply(const std::string& text) { return text + std::string(1, '\0'); }

// Gives each test its own emulated machine TS1 on a fresh loopback address with an empty store
// container, and stops the installed service afterwards.
class DronelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MachineConfig config;
    config.name = "TS1";
    config.address = testing::UniqueLoopbackAddress();
    machine_ = std::make_unique<platform::Machine>(kavu::testing::MachineIn(dir_, config));
    store_ = machine_->StorePath().string();
    // Write and LayOutFarm write into this container, so it must exist before any test body runs.
    ASSERT_EQ(CreateContainer(store_), StoreStatus::kOk);
  }

  void TearDown() override {
    // Only a test that ran /INSTALL has a service to stop.
    if (!installed_) return;
    Sc({"stop", "ServerLoad", "--wait"});
    // Should the stop have failed, the process goes anyway.
    RunResult q = Sc({"query", "ServerLoad"});
    std::smatch m;
    if (std::regex_search(q.output, m, std::regex("PID: ([0-9]+)")) && std::stoi(m[1]) > 0) {
      pid_t pid = std::stoi(m[1]);
      // kill(pid, 0) sends nothing and only checks that the process exists, so SIGKILL goes only
      // to a live process that kavu-sc still reports as RUNNING.
      if (kill(pid, 0) == 0 && q.output.find("RUNNING") != std::string::npos) kill(pid, SIGKILL);
    }
  }

  // Example: Sc({"query", "ServerLoad"}) runs kavu-sc --root <machine root> query ServerLoad, with
  // the machine's environment entry and a 40 s limit.
  RunResult Sc(std::vector<std::string> args) {
    args.insert(args.begin(),
                {ProgramPath("kavu-sc").string(), "--root", machine_->root().string()});
    return RunProgram(args, {machine_->RootEnvironmentEntry()}, 40s);
  }

  void Write(std::string_view name, const std::vector<std::string>& lines) {
    // ASSERT_EQ returns only from this helper, but the failure is still recorded for the test,
    // with the file's name.
    ASSERT_EQ(WriteContainerFile(store_, name, lines), StoreStatus::kOk) << name;
  }

  void LayOutFarm();
  // installed_ is set before the start so that TearDown stops the service even if the start fails.
  // The final connect, retried for up to 10 s, ensures the listener is up before any request is
  // sent.
  void StartService() {
    RunResult install = RunProgram({ProgramPath("dronel").string(), "/INSTALL"},
                                   {machine_->RootEnvironmentEntry()}, 20s);
    ASSERT_EQ(install.exit_code, 0) << install.output;
    installed_ = true;
    RunResult start = Sc({"start", "ServerLoad", "--wait"});
    ASSERT_EQ(start.exit_code, 0) << start.output;
    FarmClient probe;
    ASSERT_TRUE(probe.Connect(address(), kPort, 10s)) << "nothing listens on " << address();
  }

  // One connection per request; an empty string means no connection, a failed send or no NUL
  // within ReadReply's default limit.
  std::string Ask(std::string_view request) { return testing::Ask(address(), kPort, request); }
  const std::string& address() const { return machine_->address(); }
  // Creating this file switches logging on, as CreatingTheLogFileSwitchesLoggingOn shows.
  std::filesystem::path LogPath() const { return machine_->VelmgateDirectory() / "DRONEL.LOG"; }
  std::string LogText() const {
    // Binary mode keeps the CRLF line ends that the log regex below needs; a missing log reads as
    // empty.
    std::ifstream in(LogPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  kavu::testing::TempDir dir_;
  std::unique_ptr<platform::Machine> machine_;
  std::string store_;
  bool installed_ = false;
};

// A store as the console and the set-up wizard leave it.
void DronelServiceTest::LayOutFarm() {
  auto write = [this](std::string_view n, const std::vector<std::string>& l) { Write(n, l); };
  // For bob\CORP, APPLIST returns only ids .1 and .4: "Everyone" and "everyone" match in any case,
  // while CORP-Sales, the line with no group and the blank line are left out.
  write("APPS.VLX",
        {"Everyone,151226090000.1,Editor,0A0B", "", "CORP-Sales,151226090000.2,Sales App,",
         ",151226090000.3,No Group,", "everyone,151226090000.4,Viewer,"});
  write("SL_GEN.LDI", {"1", "1", "1", "1", "1"});
  write("SL_151226090000.1.LDI", {"1", "0", "1", "0", "1"});
  write("SL_151226090000.1.SIF", {"TS1,C:\\APPS\\EDIT.EXE,C:\\APPS\\,Everyone,0"});
  // GETFILESL_FLAG.CNF returns this line unchanged.
  write("SL_FLAG.CNF", {"41"});
  write("BRAX_SVR.TXT", {"TS1", "TS2"});
  // The lower-case name still supplies .1's extensions to XTNLIST, as in "0A0B,txt,LOG".
  write("sl_151226090000.1.xtn", {"txt", "LOG"});
  // With this file the cases expect RELAY relay.corp:443, DEVS 100 and WINDOW4 3 for .1.
  write("SL_151226090000.1.SCD", {"3", "1", "relay.corp", "1", "", "0"});
  // With this file the cases expect RELAY relay.corp:8443, DEVS 011 and WINDOW4 0 for .4. An id
  // with no SCD file, such as .9, gets empty RELAY and DEVS replies and WINDOW4 0.
  write("SL_151226090000.4.SCD", {"7", "0", "relay.corp:8443", "0", "1", "1"});
}

TEST_F(DronelServiceTest, AnswersTheStoreCommandsByteForByte) {
  LayOutFarm();
  ASSERT_NO_FATAL_FAILURE(StartService());
  struct Case {
    std::string request, reply;
  };
  const std::vector<Case> cases = {
      {"APPLIST|bob\\CORP\n", "151226090000.1,Editor,0A0B|151226090000.4,Viewer,|"},
      {"XTNLIST|bob\\CORP\n", "151226090000.1,Editor,0A0B,txt,LOG|151226090000.4,Viewer,|"},
      {"RELAY151226090000.1\n", "relay.corp:443"},
      {"RELAY151226090000.4|CORP\\BOB\n", "relay.corp:8443"},
      {"RELAY151226090000.9\n", ""},
      {"DEVS151226090000.1\n", "100"},
      {"DEVS151226090000.4|CORP\\BOB\n", "011"},
      {"DEVS151226090000.9\n", ""},
      {"WINDOW4151226090000.1\n", "3"},
      {"WINDOW4151226090000.4\n", "0"},
      {"WINDOW4151226090000.9\n", "0"},
      // brax_default.cnf was written by the service at start, after the files above.
      {"GETCONF\r\n",
       "APPS.VLX,SL_GEN.LDI,SL_151226090000.1.LDI,SL_151226090000.1.SIF,SL_FLAG.CNF,"
       "brax_default.cnf,BRAX_SVR.TXT,sl_151226090000.1.xtn,SL_151226090000.1.SCD,"
       "SL_151226090000.4.SCD"},
      {"GETFILEBRAX_SVR.TXT\n", "TS1" + kEsc + "TS2"},
      {"GETFILEbrax_svr.txt\n", "TS1" + kEsc + "TS2"},
      {"GETFILESL_FLAG.CNF\n", "41"},
      {"GETFILENONE.TXT\n", ""},
      {"GETFILE" + std::string(40, 'N') + "\n", ""},
  };
  for (const Case& c : cases) {
    // Escaped makes the \r and \n of a failing request visible in the trace.
    SCOPED_TRACE(kavu::testing::Escaped(c.request));
    EXPECT_BYTES(Reply(c.reply), Ask(c.request));
  }
  // The logon settings file was created with its defaults at start.
  std::vector<std::string> settings;
  ASSERT_EQ(ReadContainerFile(store_, "brax_default.cnf", &settings), StoreStatus::kOk);
  // brax_default.cnf did not exist before the start, so all 15 lines came from the service.
  EXPECT_EQ(settings.size(), 15u);
}

// A store that cannot be read gives no answer at all, never an empty one: the connection
// closes without its NUL and the failure is logged as an error event.
TEST_F(DronelServiceTest, AStoreThatCannotBeReadIsAnsweredByAClose) {
  LayOutFarm();
  ASSERT_NO_FATAL_FAILURE(StartService());
  // An answer would have been followed by a NUL within 10 s. An empty rest() shows that not even
  // part of a reply came before the close.
  auto expect_close = [&](const std::string& request) {
    SCOPED_TRACE(kavu::testing::Escaped(request));
    FarmClient client;
    ASSERT_TRUE(client.Connect(address(), kPort));
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadReply(10s), std::nullopt);
    EXPECT_TRUE(client.WaitForClose(5s));
    EXPECT_EQ(client.rest(), "");
  };
  // Damages only the pages that hold APPS.VLX. Each request that needs that file, directly or for
  // the application lists, must be closed.
  ASSERT_TRUE(kavu::testing::OverwriteTablePage(store_, "APPS.VLX"));
  for (const char* request : {"GETFILEAPPS.VLX\n", "APPLIST|bob\\CORP\n", "XTNLIST|bob\\CORP\n"}) {
    expect_close(request);
  }
  // The damage is in one file's pages: the others are still answered.
  EXPECT_BYTES(Reply("TS1" + kEsc + "TS2"), Ask("GETFILEBRAX_SVR.TXT\n"));
  bool logged = false;
  for (const platform::EventEntry& e : platform::FileEventLog::ReadAll(*machine_)) {
    // The error event must name the file and the kind of failure; other events in the log are
    // ignored.
    logged = logged || (e.type == platform::EventType::kError &&
                        e.Text().find("APPS.VLX failed: damaged") != std::string::npos);
  }
  EXPECT_TRUE(logged);

  // An empty file is no store: nothing is answered from it, and it stays empty.
  std::filesystem::resize_file(store_, 0);
  // With the container cut to zero bytes, even SRVLOAD and GETCONF are closed without a reply.
  for (const char* request :
       {"GETCONF\n", "GETFILESL_FLAG.CNF\n", "WINDOW4151226090000.1\n", "SRVLOAD\n"}) {
    expect_close(request);
  }
  // The service must not recreate or initialise a store it cannot read.
  EXPECT_EQ(std::filesystem::file_size(store_), 0u);
}

TEST_F(DronelServiceTest, ListsTheApplicationsOfTheUsersLocalGroups) {
  platform::AccountStore accounts(*machine_, 1);
  ASSERT_TRUE(accounts.AddUser("bob", "pw"));
  ASSERT_TRUE(accounts.AddUser("eve", "pw"));
  ASSERT_TRUE(accounts.AddGroup("Sales"));
  ASSERT_TRUE(accounts.AddMember("Sales", "bob"));
  // Both spellings of BUILTIN-Sales match bob's local group Sales. eve is in no group, so only
  // Everyone's entry is left for her.
  Write("APPS.VLX",
        {"BUILTIN-Sales,1.1,Sales App,", "Everyone,1.2,Editor,", "builtin-sales,1.3,Lower,"});
  // XTNLIST appends ",csv" to entry 1.3 only and lists the others as APPLIST does.
  Write("SL_1.3.XTN", {"csv"});
  ASSERT_NO_FATAL_FAILURE(StartService());
  // Without a domain the user's local groups of this server count, whatever domain is named.
  EXPECT_BYTES(Reply("1.1,Sales App,|1.2,Editor,|1.3,Lower,|"), Ask("APPLIST|BOB\\CORP\n"));
  EXPECT_BYTES(Reply("1.1,Sales App,|1.2,Editor,|1.3,Lower,,csv|"), Ask("XTNLIST|bob\\TS1\n"));
  EXPECT_BYTES(Reply("1.2,Editor,|"), Ask("APPLIST|eve\\CORP\n"));
  // A user with no domain part gets only Everyone's entry, even bob.
  EXPECT_BYTES(Reply("1.2,Editor,|"), Ask("APPLIST|bob\n"));
}

TEST_F(DronelServiceTest, GetconfWithoutAppsBeginsWithAComma) {
  Write("SL_FLAG.CNF", {"0"});
  // A settings file that already exists is listed once, after SL_FLAG.CNF, in the order the files
  // were written.
  Write("brax_default.cnf", {"99"});
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_BYTES(Reply(",SL_FLAG.CNF,brax_default.cnf"), Ask("GETCONF\n"));
  // A missing APPS.VLX is answered with an empty reply, not by a close as a damaged one is.
  EXPECT_BYTES(Reply(""), Ask("APPLIST|bob\\CORP\n"));
}

TEST_F(DronelServiceTest, CreatingTheLogFileSwitchesLoggingOn) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // The service's current directory is not where its log is looked for.
  std::filesystem::path elsewhere = machine_->SystemDirectory() / "DRONEL.LOG";
  // An empty log in the system directory must stay empty, and no log may appear at LogPath.
  std::ofstream(elsewhere).flush();
  EXPECT_BYTES(Reply(""), Ask("GETFILENONE.TXT\n"));
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
  EXPECT_EQ(std::filesystem::file_size(elsewhere), 0u);

  std::ofstream(LogPath()).flush();
  {
    FarmClient client;
    ASSERT_TRUE(client.Connect(address(), kPort));
    ASSERT_TRUE(client.Send("GETCONF\r\n"));
    ASSERT_TRUE(client.ReadReply().has_value());
    // Leaving the block closes this client. The line sent during the pause is never logged; the
    // next entry is "Client data was empty".
    ASSERT_TRUE(client.Send("ignored\n"));  // during the pause: never read
  }
  ASSERT_TRUE(kavu::testing::WaitUntil(
      [&] { return LogText().find("Client data was empty") != std::string::npos; }, 5s));
  // The request is 20 bytes without its newline: "DOAPP" 5 + "secret" 6 + "-payload" 8 + "|" 1.
  // GETCONF's 7 likewise leaves out its CR and LF.
  ASSERT_TRUE(Ask(std::string("DOAPPsecret-payload|\n")).size() > 0);
  ASSERT_TRUE(kavu::testing::WaitUntil(
      [&] { return LogText().find("EXIT PROCESS_CMD = DOAPP") != std::string::npos; }, 5s));

  std::vector<std::string> texts;
  std::string log = LogText();
  // Each log line is "DRONEL-<date> <time>> text" ended by CRLF; group 1 captures the text.
  std::regex line_re("DRONEL-[0-9/]+ [0-9:]+> ([^\r]*)\r\n");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line_re);
       it != std::sregex_iterator(); ++it) {
    texts.push_back((*it)[1]);
  }
  const std::vector<std::string> expected = {
      "Client data is - GETCONF",
      "PROCESS_CMD = GETCONF  (LEN=7 bytes)",
      "CONFIG_FILE_LIST called - dir = " + machine_->SystemDirectory().string(),
      "EXIT PROCESS_CMD = GETCONF",
      "Client data was empty",
      "Client data is - DOAPP <hidden>",
      "PROCESS_CMD = DOAPP <hidden>  (LEN=20 bytes)",
  };
  ASSERT_GE(texts.size(), expected.size()) << log;
  // Only the first seven entries are compared, so lines logged after them, such as DOAPP's EXIT,
  // may differ.
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + expected.size()), expected)
      << log;
  // The payload must not appear anywhere in the log, not even in the EXIT line.
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(DronelServiceTest, ALargeReplyLeavesTheLogWithinItsBound) {
  constexpr uint32_t kMax = 16 * 1024;
  {
    platform::SqliteRegistry registry(*machine_);
    // Written before the service starts, so the bound is already in the registry when the service
    // runs.
    ASSERT_EQ(platform::WriteRegDword(registry, platform::Hive::kLocalMachine,
                                      platform::kLocalParamsKey, "DiagnosticLogMaxBytes", kMax),
              platform::kErrorSuccess);
  }
  // About 300 KB in lines of 100 bytes.
  std::vector<std::string> lines(3000, std::string(99, 'L'));
  Write("BIG.TXT", lines);
  ASSERT_NO_FATAL_FAILURE(StartService());
  // Logging starts only now, so the log holds only the ten GETFILE requests.
  std::ofstream(LogPath()).flush();
  std::string expected;
  for (const std::string& line : lines) expected += line + kEsc;
  // Drops the separator after the last line: 3000 lines of 99 bytes give 297000 + 2999 = 299999
  // bytes.
  expected.pop_back();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Ask("GETFILEBIG.TXT\n"), Reply(expected)) << i;
  }
  // Waiting for the EXIT line ensures the log has been written before its size is checked.
  ASSERT_TRUE(kavu::testing::WaitUntil(
      [&] { return LogText().find("EXIT PROCESS_CMD = GETFILEBIG.TXT") != std::string::npos; },
      5s));
  std::filesystem::path old_log = LogPath();
  // The rotated log is DRONEL.LOG.1.
  old_log += ".1";
  // Ten replies of 300 KB gave about 55 KB of log: past the bound a few times, one old file kept.
  EXPECT_LE(std::filesystem::file_size(LogPath()), kMax);
  ASSERT_TRUE(std::filesystem::exists(old_log));
  EXPECT_LE(std::filesystem::file_size(old_log), kMax);
  std::string log = LogText();
  // Each large reply is logged only in part; the entry names its full size, here 299999.
  EXPECT_NE(log.find("GET_FILE reply of " + std::to_string(expected.size()) +
                     " bytes, its first 4096 logged"),
            std::string::npos);
  EXPECT_EQ(log.find("> Line41> "), std::string::npos);
}

// The one test on the real clock: each reply is followed by its 2000 ms pause.
TEST_F(DronelServiceTest, TwoLinesInOneReadAreAnsweredTwoSecondsApart) {
  Write("BRAX_SVR.TXT", {"TS1"});
  Write("SL_FLAG.CNF", {"7"});
  ASSERT_NO_FATAL_FAILURE(StartService());
  FarmClient client;
  ASSERT_TRUE(client.Connect(address(), kPort));
  // Both requests go out in one send, so the service receives them in one read.
  ASSERT_TRUE(client.Send("GETFILEBRAX_SVR.TXT\nGETFILESL_FLAG.CNF\n"));
  std::optional<std::string> first = client.ReadReply(3s);
  auto t1 = std::chrono::steady_clock::now();
  std::optional<std::string> second = client.ReadReply(5s);
  auto t2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(first && second);
  EXPECT_BYTES(Reply("TS1"), *first);
  EXPECT_BYTES(Reply("7"), *second);
  // The second reply comes only after the pause that follows the first, hence the 1.9 s to 3 s
  // window.
  EXPECT_GE(t2 - t1, 1900ms);
  EXPECT_LE(t2 - t1, 3000ms);
  EXPECT_TRUE(client.WaitForClose(5s));
  auto t3 = std::chrono::steady_clock::now();
  // The close comes after one more pause, this one following the second reply.
  EXPECT_GE(t3 - t2, 1900ms);
  EXPECT_LE(t3 - t2, 3000ms);
  // Nothing is sent beyond the two replies.
  EXPECT_BYTES("", client.rest());
}

// The service keeps reads of a settled store; a file replaced by another process (as the
// synchronisation service does) is served from the next request on.
TEST_F(DronelServiceTest, ServesAReplacedFileFromTheNextRequest) {
  Write("BRAX_SVR.TXT", {"TS1"});
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::this_thread::sleep_for(1100ms);  // the store settles and may be kept
  EXPECT_BYTES(Reply("TS1"), Ask("GETFILEBRAX_SVR.TXT\n"));
  // The second ask may be served from the read the service keeps.
  EXPECT_BYTES(Reply("TS1"), Ask("GETFILEBRAX_SVR.TXT\n"));
  // The file is replaced from outside the service, and the very next request must see TS9.
  ASSERT_EQ(ReplaceContainerFile(store_, "BRAX_SVR.TXT", {"TS9"}), StoreStatus::kOk);
  EXPECT_BYTES(Reply("TS9"), Ask("GETFILEBRAX_SVR.TXT\n"));
  ASSERT_EQ(ReplaceContainerFile(store_, "BRAX_SVR.TXT", {"TS1", "TS2"}), StoreStatus::kOk);
  // A replacement that changes the line count is picked up the same way.
  EXPECT_BYTES(Reply("TS1" + kEsc + "TS2"), Ask("GETFILEBRAX_SVR.TXT\n"));
}

TEST_F(DronelServiceTest, LimitsCloseWithoutReply) {
  {
    platform::SqliteRegistry registry(*machine_);
    // Allows two waiting connections, so the third connect below must evict one.
    ASSERT_EQ(platform::WriteRegDword(registry, platform::Hive::kLocalMachine,
                                      platform::kLocalParamsKey, "MaxConnections", 2),
              platform::kErrorSuccess);
  }
  Write("BRAX_SVR.TXT", {"TS1"});
  ASSERT_NO_FATAL_FAILURE(StartService());
  // Logging on, so that the eviction message can be found below.
  std::ofstream(LogPath()).flush();
  {
    // Three connections that send nothing: the oldest is closed to make room for the third,
    // the other two wait for their lines.
    FarmClient clients[3];
    for (FarmClient& c : clients) {
      ASSERT_TRUE(c.Connect(address(), kPort));
      // The 100 ms gaps give the connections a known order, so "oldest" is the first one.
      std::this_thread::sleep_for(100ms);
    }
    int closed = 0;
    for (FarmClient& c : clients) {
      // A client that is still waiting times out after 1.5 s, so this loop takes about 3 s when
      // one client is closed.
      if (c.WaitForClose(1500ms)) {
        ++closed;
        EXPECT_BYTES("", c.rest());
        // Closing makes Send fail on this client, so the loop below skips it.
        c.Close();
      }
    }
    EXPECT_EQ(closed, 1);
    for (FarmClient& c : clients) {
      if (!c.Send("GETFILEBRAX_SVR.TXT\n")) continue;
      std::optional<std::string> reply = c.ReadReply();
      ASSERT_TRUE(reply.has_value());
      EXPECT_BYTES(Reply("TS1"), *reply);
    }
  }
  EXPECT_NE(LogText().find("2 connections are waiting already"), std::string::npos) << LogText();
  // A line over 64 KiB ends the connection without a reply; one at the cap is served.
  FarmClient longer;
  // Retried for up to 3 s while the service may still be finishing the previous clients.
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return longer.Connect(address(), kPort); }, 3s));
  // 65537 bytes with no newline: one byte past the cap.
  ASSERT_TRUE(longer.Send(std::string(64 * 1024 + 1, 'A')));
  EXPECT_TRUE(longer.WaitForClose(5s));
  EXPECT_BYTES("", longer.rest());
  FarmClient at_cap;
  ASSERT_TRUE(at_cap.Connect(address(), kPort));
  // "GETFILE" is 7 bytes, plus 65529 'B's gives exactly 65536 before the newline. The line is read
  // and answered as a missing file.
  ASSERT_TRUE(at_cap.Send("GETFILE" + std::string(64 * 1024 - 7, 'B') + "\n"));
  std::optional<std::string> reply = at_cap.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_BYTES(Reply(""), *reply);
}

TEST_F(DronelServiceTest, PortThatCannotBeOpenedStopsTheServiceWithAnEvent) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, address().c_str(), &a.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The port is now held on the machine's own address, so the service cannot open its listener
  // there.
  ASSERT_EQ(listen(fd, 1), 0);
  RunResult install = RunProgram({ProgramPath("dronel").string(), "/INSTALL"},
                                 {machine_->RootEnvironmentEntry()}, 20s);
  ASSERT_EQ(install.exit_code, 0);
  installed_ = true;
  // Started without --wait, and the result is not checked, because the service is expected to stop
  // by itself.
  Sc({"start", "ServerLoad"});
  EXPECT_TRUE(kavu::testing::WaitUntil(
      [&] {
        // Both the STOPPED state and at least one event are needed, because the event may be
        // written before or after the state changes.
        return Sc({"query", "ServerLoad"}).output.find("STOPPED") != std::string::npos &&
               !platform::FileEventLog::ReadAll(*machine_).empty();
      },
      15s));
  bool found = false;
  for (const platform::EventEntry& e : platform::FileEventLog::ReadAll(*machine_)) {
    if (e.type == platform::EventType::kError &&
        e.Text().find("Cannot open the listener") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  close(fd);
}

// Connections waiting out the pause after their reply hold no thread of the service.
TEST_F(DronelServiceTest, PausedConnectionsHoldNoThreads) {
  Write("BRAX_SVR.TXT", {"TS1"});
  ASSERT_NO_FATAL_FAILURE(StartService());
  RunResult q = Sc({"query", "ServerLoad"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(q.output, m, std::regex("PID: ([0-9]+)"))) << q.output;
  // Reads the thread count of the service process found by kavu-sc query.
  std::string status_file = "/proc/" + std::string(m[1]) + "/status";
  auto threads = [&] {
    std::ifstream in(status_file);
    std::string key;
    long value = -1;
    // Returns -1 when the file cannot be read or has no Threads: line.
    while (in >> key) {
      if (key == "Threads:" && in >> value) break;
    }
    return value;
  };
  long before = threads();
  ASSERT_GT(before, 0);
  constexpr int kClients = 64;
  std::vector<std::unique_ptr<FarmClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<FarmClient>());
    ASSERT_TRUE(clients.back()->Connect(address(), kPort));
    // Each of the 64 clients sends its request at once, so the service answers them close
    // together.
    ASSERT_TRUE(clients.back()->Send("GETFILEBRAX_SVR.TXT\n"));
  }
  for (auto& c : clients) {
    std::optional<std::string> reply = c->ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_BYTES(Reply("TS1"), *reply);
  }
  // All 64 are in their 2000 ms pause now; well before it ends the threads that answered them
  // are gone or idle, and only a few idle ones are kept.
  const long kept = static_cast<long>(kIdleWorkersKept);
  // The 1000 ms limit ends well inside the 2000 ms pause, so the paused connections are still open
  // while threads are counted.
  EXPECT_TRUE(kavu::testing::WaitUntil([&] { return threads() <= before + kept; }, 1000ms))
      << threads() << " threads, " << before << " before";
  // Each connection is closed by the service once its pause ends.
  for (auto& c : clients) EXPECT_TRUE(c->WaitForClose(5s));
}

TEST_F(DronelServiceTest, SecondInstallChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  RunResult before = Sc({"query", "ServerLoad"});
  RunResult again = RunProgram({ProgramPath("dronel").string(), "/INSTALL"},
                               {machine_->RootEnvironmentEntry()}, 20s);
  // The second install fails without output, leaves the service's state unchanged and the service
  // still answers.
  EXPECT_NE(again.exit_code, 0);
  EXPECT_EQ(again.output, "");
  EXPECT_EQ(Sc({"query", "ServerLoad"}).output, before.output);
  EXPECT_BYTES(Reply(""), Ask("GETFILENONE.TXT\n"));
}

// A port that no listener holds on any address, for a listener on all of them.
uint16_t FreeWildcardPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t size = sizeof addr;
  // Stays 0 if any step fails, and the test asserts it is not 0.
  uint16_t port = 0;
  // Binding the zero address to port 0 lets the kernel choose a free port for all addresses;
  // getsockname reads the chosen port.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  // Closed at once, so that dronel can bind the port.
  if (fd >= 0) close(fd);
  return port;
}

// A machine that stands for a real installation: its Dronel answers on every address of the
// host, here two loopback addresses of lo.
TEST(DronelHostTest, AHostMachineAnswersOnEveryLocalAddress) {
  kavu::testing::TempDir dir;
  platform::MachineConfig config;
  config.name = "HOST1";
  config.host = true;
  config.address = platform::HostAddress();
  platform::Machine machine = kavu::testing::MachineIn(dir, config);
  ASSERT_EQ(CreateContainer(machine.StorePath().string()), StoreStatus::kOk);
  const uint16_t port = FreeWildcardPort();
  ASSERT_NE(port, 0);
  // Started with no --address, so dronel listens on every address of the host.
  kavu::testing::ChildProcess dronel(
      {ProgramPath("dronel").string(), "--run", "--port", std::to_string(port)},
      {machine.RootEnvironmentEntry()});
  for (const std::string& address : {std::string("127.0.0.1"), testing::UniqueLoopbackAddress()}) {
    FarmClient client;
    ASSERT_TRUE(client.Connect(address, port, 10s)) << "nothing answers on " << address;
    // A lone CR ends the request here.
    ASSERT_TRUE(client.Send("GETCONF\r"));
    std::optional<std::string> reply = client.ReadReply(10s);
    ASSERT_TRUE(reply) << address;
    // The store has no APPS.VLX, so the GETCONF list begins with a comma, as in
    // GetconfWithoutAppsBeginsWithAComma.
    EXPECT_EQ(reply->front(), ',') << address << ": " << *reply;
  }
}

// A port that is no number from 1 to 65535 is refused before any listener opens; 70000 is not
// taken as 70000 - 65536.
TEST(DronelOptionsTest, APortOutsideItsRangeIsRefused) {
  kavu::testing::TempDir dir;
  platform::MachineConfig config;
  config.name = "TS1";
  config.address = testing::UniqueLoopbackAddress();
  platform::Machine machine = kavu::testing::MachineIn(dir, config);
  ASSERT_EQ(CreateContainer(machine.StorePath().string()), StoreStatus::kOk);
  // Each value is out of range, not a number, has trailing characters or is empty.
  for (const char* port : {"70000", "abc", "0", "-1", "65536", "80x", ""}) {
    // Through a shell, so that what dronel says on stderr comes back too.
    RunResult run = RunProgram({"/bin/sh", "-c", "exec \"$0\" --run --port \"$1\" 2>&1",
                                ProgramPath("dronel").string(), port},
                               {machine.RootEnvironmentEntry()}, 10s);
    EXPECT_NE(run.exit_code, 0) << port << ": " << run.output;
    EXPECT_NE(run.output.find("--port needs a port from 1 to 65535"), std::string::npos)
        << port << ": " << run.output;
    // No listener may be reported as opened for a refused port.
    EXPECT_EQ(run.output.find("listening"), std::string::npos) << port << ": " << run.output;
  }
}

}  // namespace
}  // namespace kavu::loadbalancer
