/*
 * Tests that ProcessCmd picks a handler by matching the start of a line against its command words
 * and turns the handler's number or text into the reply. They also test that ProcessCmd logs each
 * command with hidden parts masked, and that ServiceLog writes whole lines only into a file that
 * already exists and rotates it at a size bound. A Recorder stands in for every handler, so each
 * case can see which one ran and with what argument. ProcessCmdLogTest gives the context a real
 * ServiceLog in a temporary folder, so tests can read back what was logged.
 */
#include "loadbalancer/process_cmd.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "loadbalancer/service_log.h"
#include "tests/support/temp_machine.h"

namespace kavu::loadbalancer {
namespace {

// Handlers that record which one was called with what argument.
struct Recorder {
  // Name of the last handler called; stays empty when no handler runs, as for the empty line.
  std::string called;
  std::string argument;

  // Each numeric handler returns a fixed value, so the test can tell that ProcessCmd writes the
  // number as decimal text: -1 for the server load, 12 for an application load.
  CommandHandlers Handlers() {
    CommandHandlers h;
    h.server_load = [this](const CommandContext&) {
      called = "server_load";
      argument.clear();
      return int64_t{-1};
    };
    // Every line that matches no command word lands here with the whole line as its argument, as
    // the cases for "x", "getconf" and the bare reference show.
    h.app_load = [this](const CommandContext&, std::string_view a) {
      called = "app_load";
      argument = a;
      return int64_t{12};
    };
    // Builds a text handler that replies with its own name, so the reply alone also shows which
    // entry of the table was chosen.
    auto text = [this](const char* name) {
      return [this, name](const CommandContext&, std::string_view a, std::string& reply) {
        called = name;
        argument = a;
        reply = name;
      };
    };
    h.app_list = text("app_list");
    h.xtn_list = text("xtn_list");
    h.best_server = text("best_server");
    h.relay = text("relay");
    h.devices = text("devices");
    h.window_mode = text("window_mode");
    h.peer_load = text("peer_load");
    h.config_list = text("config_list");
    h.config_file = text("config_file");
    h.add_server = text("add_server");
    h.del_server = text("del_server");
    h.verify_user = text("verify_user");
    return h;
  }
};

TEST(ProcessCmdTest, DispatchesByTheTableInOrder) {
  struct Case {
    std::string line, handler, argument, reply;
  };
  // Matching is case-sensitive and exact where the table asks for it: "SRVLOAD" alone is the
  // server load, but "SRVLOADX" and "srvload" fall through to the application load. APPLIST takes
  // its argument only after a '|', so "APPLISTx" gives an empty one, while prefixes such as BEST4,
  // RELAY, DEVS and GETFILE pass on everything after the word.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"SRVLOAD", "server_load", "", "-1"},
      {"SRVLOADX", "app_load", "SRVLOADX", "12"},
      {"srvload", "app_load", "srvload", "12"},
      {"DEVS12", "app_load", "DEVS12", "12"},  // shorter than 7: a load query
      {"LOAD4", "app_load", "LOAD4", "12"},
      {"x", "app_load", "x", "12"},
      {"APPLIST|bob\\CORP", "app_list", "bob\\CORP", "app_list"},
      {"APPLIST", "app_list", "", "app_list"},
      {"APPLISTx", "app_list", "", "app_list"},
      {"XTNLIST|bob\\CORP", "xtn_list", "bob\\CORP", "xtn_list"},
      {"BEST4120101120000.7|CORP\\BOB", "best_server", "120101120000.7|CORP\\BOB", "best_server"},
      {"RELAY120101120000.7", "relay", "120101120000.7", "relay"},
      {"RELAY120101120000.7|more", "relay", "120101120000.7|more", "relay"},
      {"DEVS120101120000.7", "devices", "120101120000.7", "devices"},
      {"WINDOW4120101120000.7", "window_mode", "120101120000.7", "window_mode"},
      {"LOAD4TS2", "peer_load", "TS2", "peer_load"},
      {"GETCONF", "config_list", "", "config_list"},
      {"GETCONF and more", "config_list", "", "config_list"},
      {"GETFILESL_FLAG.CNF", "config_file", "SL_FLAG.CNF", "config_file"},
      {"ADDSVRTS3", "add_server", "TS3", "add_server"},
      {"DELSVRTS3", "del_server", "TS3", "del_server"},
      {"DOAPPABCD-1234|", "verify_user", "ABCD-1234|", "verify_user"},
      {"getconf", "app_load", "getconf", "12"},
      {"120101120000.7|CORP\\BOB", "app_load", "120101120000.7|CORP\\BOB", "12"},
      // A reference that begins with a command word is taken as that command.
      {"RELAYAPP|CORP\\BOB", "relay", "APP|CORP\\BOB", "relay"},
  };
  // A default context has no log, so this test checks dispatch alone.
  CommandContext ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE("line \"" + c.line + "\"");
    // A fresh recorder for each case, so a call left over from an earlier line cannot pass for
    // this one.
    Recorder r;
    CommandHandlers handlers = r.Handlers();
    EXPECT_EQ(ProcessCmd(ctx, handlers, c.line), c.reply);
    EXPECT_EQ(r.called, c.handler);
    EXPECT_EQ(r.argument, c.argument);
  }
}

class ProcessCmdLogTest : public ::testing::Test {
 protected:
  // ServiceLog writes only while its file exists, so the empty DRONEL.LOG is made here or nothing
  // would be logged to read back.
  void SetUp() override {
    std::ofstream(dir_.path() / "DRONEL.LOG").flush();
    log_ = std::make_unique<ServiceLog>(dir_.path());
    ctx_.log = log_.get();
  }
  std::string LogText() {
    // Read in binary so the "\r\n" line ends are compared as written.
    std::ifstream in(dir_.path() / "DRONEL.LOG", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  kavu::testing::TempDir dir_;
  std::unique_ptr<ServiceLog> log_;
  CommandContext ctx_;
};

TEST_F(ProcessCmdLogTest, AFailingHandlerKeepsItsPartialReplyAndIsLogged) {
  Recorder r;
  CommandHandlers handlers = r.Handlers();
  handlers.add_server = [](const CommandContext&, std::string_view, std::string& reply) {
    reply = "OK";
    throw std::runtime_error("store went away");
  };
  // The handler filled its reply before throwing, and ProcessCmd returns that partial "OK" rather
  // than clearing it.
  EXPECT_EQ(ProcessCmd(ctx_, handlers, "ADDSVRTS9"), "OK");
  handlers.server_load = [](const CommandContext&) -> int64_t { throw std::runtime_error("x"); };
  // A numeric handler that throws has no number to write, so the reply is empty.
  EXPECT_EQ(ProcessCmd(ctx_, handlers, "SRVLOAD"), "");
  std::string log = LogText();
  // LEN counts the bytes of the line as received: "ADDSVRTS9" is 9.
  EXPECT_NE(log.find("> PROCESS_CMD = ADDSVRTS9  (LEN=9 bytes)\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("> Exception - store went away\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("> EXIT PROCESS_CMD = ADDSVRTS9\r\n"), std::string::npos) << log;
}

TEST_F(ProcessCmdLogTest, LogonPayloadNeverReachesTheLog) {
  Recorder r;
  CommandHandlers handlers = r.Handlers();
  // "DOAPPsecret-payload|" is 5 bytes of command word, 14 of payload and a '|', which gives the
  // LEN of 20 in the logged line even though the payload itself is replaced.
  ProcessCmd(ctx_, handlers, "DOAPPsecret-payload|");
  std::string log = LogText();
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_NE(log.find("> PROCESS_CMD = DOAPP <hidden>  (LEN=20 bytes)\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("> EXIT PROCESS_CMD = DOAPP <hidden>\r\n"), std::string::npos) << log;
}

TEST_F(ProcessCmdLogTest, AJoinShowsItsNameAndTimeButNotItsMac) {
  Recorder r;
  CommandHandlers handlers = r.Handlers();
  // 6 bytes of ADDSVR, 3 of TS4, 1 for each of two '|', 10 digits of time and 8 of mac give the
  // LEN of 29; only the field after the second '|' is masked.
  ProcessCmd(ctx_, handlers, "ADDSVRTS4|1800000000|0123abcd");
  std::string log = LogText();
  EXPECT_EQ(log.find("0123abcd"), std::string::npos) << log;
  EXPECT_NE(log.find("> PROCESS_CMD = ADDSVRTS4|1800000000|<hidden>  (LEN=29 bytes)\r\n"),
            std::string::npos)
      << log;
  // Masking touches only the log: the handler still receives the full argument.
  EXPECT_EQ(r.argument, "TS4|1800000000|0123abcd");
}

// Both ways of finding the file: watching the folders and looking at their times.
class ServiceLogTest : public ::testing::TestWithParam<bool> {};

TEST_P(ServiceLogTest, WritesOnlyWhileTheFileExistsOneWholeLineAtATime) {
  kavu::testing::TempDir folder;
  // The last argument picks which of the two ways the log uses to find its file.
  ServiceLog log(folder.path(), kDefaultLogMaxBytes, nullptr, GetParam());
  log.WriteServiceLog("before");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "DRONEL.LOG"));

  // Any case of the name; the very next line goes into it.
  std::ofstream(folder.path() / "dronel.log").flush();
  log.WriteServiceLog("first");
  EXPECT_NE(kavu::testing::ReadFileText(folder.path() / "dronel.log").find("> first\r\n"),
            std::string::npos);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      // Eight threads of 200 lines each, plus "first", give the 1601 lines counted below; a line
      // torn by another thread would break the "DRONEL-" check or leave text without a closing
      // "\r\n".
      for (int i = 0; i < 200; ++i) log.WriteServiceLog("thread " + std::to_string(t) + " line");
    });
  }
  for (auto& th : threads) th.join();
  std::string text = kavu::testing::ReadFileText(folder.path() / "dronel.log");
  size_t lines = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find("\r\n", pos);
    // Text after the last "\r\n" would mean a partial line was written.
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    ASSERT_EQ(line.rfind("DRONEL-", 0), 0u) << line;
    ++lines;
    pos = end + 2;
  }
  EXPECT_EQ(lines, 1601u);

  // Removed, nothing is written (and nothing created).
  std::filesystem::remove(folder.path() / "dronel.log");
  log.WriteServiceLog("gone");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "dronel.log"));
  std::ofstream(folder.path() / "DRONEL.LOG").flush();
  log.WriteServiceLog("again");
  EXPECT_NE(kavu::testing::ReadFileText(folder.path() / "DRONEL.LOG").find("> again\r\n"),
            std::string::npos);
}

TEST_P(ServiceLogTest, StaysWithinItsBoundAndKeepsOneOldFile) {
  kavu::testing::TempDir folder;
  constexpr uint64_t kMax = 2000;
  ServiceLog log(folder.path(), kMax, nullptr, GetParam());
  std::filesystem::path file = folder.path() / "DRONEL.LOG";
  std::filesystem::path old_file = folder.path() / "DRONEL.LOG.1";
  std::ofstream(file).flush();
  std::filesystem::permissions(file, std::filesystem::perms(0640));
  for (int i = 0; i < 300; ++i) log.WriteServiceLog("line " + std::to_string(i));
  EXPECT_LE(std::filesystem::file_size(file), kMax);
  EXPECT_LE(std::filesystem::file_size(old_file), kMax);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "DRONEL.LOG.2"));
  // The current file was created by rotation, yet it keeps the 0640 mode of the file it replaced.
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));
  std::string text = kavu::testing::ReadFileText(old_file) + kavu::testing::ReadFileText(file);
  EXPECT_NE(text.find("> line 299\r\n"), std::string::npos);
  EXPECT_EQ(text.find("> line 0\r\n"), std::string::npos);

  // A remote peer's text of 100000 bytes gives one line of its first 4 KiB and its length.
  log.WriteServiceLog(std::string(100000, 'x'));
  // The large line alone is 26 + 2 + 4096 + 18 + 2 = 4144 bytes, over kMax, so this write starts a
  // new file and pushes the large line into the old one.
  log.WriteServiceLog("last");
  std::string big = kavu::testing::ReadFileText(old_file);
  // The line alone in the file that it started, right after its stamp "DRONEL-dd/mm/yyyy hh:mm:ss".
  EXPECT_EQ(big.find("> " + std::string(4096, 'x') + "... (100000 bytes)\r\n"), 26u) << big;
  EXPECT_EQ(big.find(std::string(4097, 'x')), std::string::npos);
  EXPECT_NE(kavu::testing::ReadFileText(file).find("> last\r\n"), std::string::npos);
}

// Runs every ServiceLogTest once with each way of finding the file.
INSTANTIATE_TEST_SUITE_P(Watch, ServiceLogTest, ::testing::Values(true, false));

TEST(ServiceLogLineTest, LineLayout) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  // tm_mon counts from zero, so 11 prints as month 12; tm_year counts from 1900.
  t.tm_mon = 11;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(ServiceLog::FormatLine(t, "GET_FILE exits"),
            "DRONEL-05/12/2026 07:08:09> GET_FILE exits\r\n");
}

}  // namespace
}  // namespace kavu::loadbalancer
