/*
 * Tests the farm protocol strings: the exact bytes of each request the client builds, the
 * scrambled logon payload, the parser for each kind of reply, failure detection, the splitting of
 * file replies, and the masking of secrets before a line is logged. Most tests are tables of cases
 * run in a single loop, and each failing case names itself in the message.
 */
#include "shared/farm_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/hex.h"
#include "shared/mycrypt.h"

namespace kavu::farm {
namespace {

// Compared as hex, so that a stray line end or NUL shows.
std::string Hex(std::string_view bytes) { return platform::HexFromBytes(bytes); }

TEST(FarmRequestTest, EveryRequestAsTheWireHasIt) {
  struct Case {
    const char* name;
    std::string built;
    std::string_view wire;
  };
  // Most requests glue the command name directly to its argument. XTNLIST and BEST4 join user and
  // domain with a backslash, and BEST4 puts the upper-cased domain first. The application load
  // request has no command word, and only the workstation line appends a newline.
  const Case cases[] = {
      {"SRVLOAD", SrvLoadRequest(), "SRVLOAD"},
      {"application load", AppLoadRequest("NOTEPAD|DOM\\U"), "NOTEPAD|DOM\\U"},
      {"XTNLIST", XtnListRequest("bob", "CORP"), "XTNLIST|bob\\CORP"},
      {"BEST4 upper-cases the domain only", Best4Request("151226090000.1", "alice", "ts"),
       "BEST4151226090000.1|TS\\alice"},
      {"RELAY", RelayRequest("151226090000.1"), "RELAY151226090000.1"},
      {"DEVS", DevsRequest("151226090000.4"), "DEVS151226090000.4"},
      {"WINDOW4", Window4Request("NOTE"), "WINDOW4NOTE"},
      {"GETCONF", GetConfRequest(), "GETCONF"},
      {"GETFILE", GetFileRequest("BRAX_SVR.TXT"), "GETFILEBRAX_SVR.TXT"},
      {"ADDSVR", AddSvrRequest("TS3|1700000000|ab01"), "ADDSVRTS3|1700000000|ab01"},
      {"relay command", RelayCommandLine("s3cret", "SRVLOAD"), "+s3cret|SRVLOAD"},
      {"relay command, empty secret", RelayCommandLine("", "GETCONF"), "+|GETCONF"},
      {"relay check", RelayCheckLine("s3cret"), "^s3cret"},
      {"workstation line", WorkstationLine(GetFileRequest("ALTERNATE_SVR.TXT")),
       "GETFILEALTERNATE_SVR.TXT\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.built), Hex(c.wire)) << c.name;
}

TEST(FarmLogonTest, ThePayloadKeepsWhatWasTyped) {
  struct Case {
    std::string user, domain, password, payload;
  };
  // The password may itself contain "|", and every field ends with "|", so empty fields show up as
  // consecutive bars.
  for (const Case& c : std::vector<Case>{
           {"Alice", "Farm", "Pa|ss", "Alice|Farm|Pa|ss|"},
           {"bob", "", "", "bob|||"},
       }) {
    std::string command = DoAppRequest(c.user, c.domain, c.password);
    ASSERT_TRUE(command.starts_with("DOAPP"));
    // The five-character prefix is followed by the scrambled payload, which the default logon key
    // turns back into what was typed.
    EXPECT_EQ(Unscramble(kDefaultFarmLogonKey, command.substr(5)), c.payload);
    // The payload must not appear in clear anywhere in the command.
    EXPECT_EQ(command.find(c.payload), std::string::npos);
    EXPECT_EQ(command.find_first_of("\r\n"), std::string::npos) << "no line end of its own";
  }
}

TEST(FarmReplyTest, Best4NamesAServerAndAProgramOrNothing) {
  struct Case {
    const char* reply;
    bool parsed;
    std::string server, program, directory;
  };
  // Fields are server, program and directory, split at commas. A reply needs a non-empty server
  // and at least one comma, and a server such as "SSL:TS2:443" keeps its colons.
  const Case cases[] = {
      {"TS2,/usr/bin/xclock,/tmp,Everyone,5", true, "TS2", "/usr/bin/xclock", "/tmp"},
      {"SSL:TS2:443,C:\\App\\app.exe,C:\\App,Everyone,5", true, "SSL:TS2:443", "C:\\App\\app.exe",
       "C:\\App"},
      {"TS2,p,d,x", true, "TS2", "p", "d"},
      // The directory runs to the next comma: without a fourth field there is none.
      {"TS2,C:\\App\\app.exe,C:\\App", true, "TS2", "C:\\App\\app.exe", ""},
      {"TS2,p", true, "TS2", "p", ""},
      {"TS2,", true, "TS2", "", ""},
      {"TS2", false},
      {"", false},
      {",p,d,x", false},
      {"*NONE*", false},
      {"*ERR_CONNECTING*", false},
  };
  for (const Case& c : cases) {
    std::optional<BestServerReply> got = ParseBest4Reply(c.reply);
    ASSERT_EQ(got.has_value(), c.parsed) << c.reply;
    if (!got) continue;
    EXPECT_EQ(got->server, c.server) << c.reply;
    EXPECT_EQ(got->program_line, c.program) << c.reply;
    EXPECT_EQ(got->working_directory, c.directory) << c.reply;
  }
}

TEST(FarmReplyTest, DevsIsThreeFlagsOrNothing) {
  struct Case {
    const char* reply;
    bool parsed;
    bool drives, printers, ports;
  };
  // Exactly three characters are required. Each flag is on only for '1', so 'x' reads as off.
  const Case cases[] = {
      {"000", true, false, false, false},
      {"100", true, true, false, false},
      {"011", true, false, true, true},
      {"1x1", true, true, false, true},
      {"1", false},
      {"1111", false},
      {"", false},
      {"*ERR_SEND_CMD*", false},
  };
  for (const Case& c : cases) {
    std::optional<DeviceRedirection> got = ParseDevsReply(c.reply);
    ASSERT_EQ(got.has_value(), c.parsed) << c.reply;
    if (!got) continue;
    EXPECT_EQ(got->drives, c.drives) << c.reply;
    EXPECT_EQ(got->printers, c.printers) << c.reply;
    EXPECT_EQ(got->ports, c.ports) << c.reply;
  }
}

TEST(FarmReplyTest, RelayNamesAnAddressBeforeItsColon) {
  struct Case {
    const char* reply;
    bool parsed;
    std::string address, port;
  };
  // The reply splits at the first colon. An empty address fails, but an empty, odd or too-large
  // port is returned as it stands.
  const Case cases[] = {
      {"relay.corp:443", true, "relay.corp", "443"},
      {"gate:78925", true, "gate", "78925"},  // the caller checks the port
      {"gate:", true, "gate", ""},
      {"a:b:c", true, "a", "b:c"},
      {":8443", false},
      {"-", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::optional<RelayReply> got = ParseRelayReply(c.reply);
    ASSERT_EQ(got.has_value(), c.parsed) << c.reply;
    if (!got) continue;
    EXPECT_EQ(got->address, c.address) << c.reply;
    EXPECT_EQ(got->port, c.port) << c.reply;
  }
}

TEST(FarmReplyTest, Window4IsSeamlessOnlyForAZeroAlone) {
  struct Case {
    const char* reply;
    WindowMode mode;
  };
  // Only the single character "0" gives seamless. "1" to "4" choose by the first character, so
  // "3x" still counts, and anything else falls back to 640x480.
  const Case cases[] = {
      {"0", WindowMode::kSeamless},  {"1", WindowMode::k640x480},
      {"2", WindowMode::k800x600},   {"3", WindowMode::k1024x768},
      {"4", WindowMode::k1280x1024}, {"5", WindowMode::k640x480},
      {"", WindowMode::k640x480},    {"00", WindowMode::k640x480},
      {"3x", WindowMode::k1024x768}, {"*ERR_CONNECTING*", WindowMode::k640x480},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWindow4Reply(c.reply), c.mode) << c.reply;
}

TEST(FarmReplyTest, FailuresBeginWithAStar) {
  // Every error constant starts with the shared prefix and counts as a failure, and kNoServer
  // counts as a failure too.
  for (std::string_view failure : {kErrOpeningWinsock, kErrCreatingSocket, kErrConnecting,
                                   kErrSendCmd, kErrCert, kErrTimeout, kErrInvalidSharedKey}) {
    EXPECT_TRUE(IsFailureReply(failure)) << failure;
    EXPECT_TRUE(failure.starts_with(kErrPrefix)) << failure;
  }
  EXPECT_TRUE(IsFailureReply(kNoServer));
  // A star anywhere but first, or an ESC-joined file reply, is not a failure.
  for (std::string_view reply : {"", "0", "1", "OK", "TS1\x1bTS2", "x*"}) {
    EXPECT_FALSE(IsFailureReply(reply)) << reply;
  }
}

TEST(FarmReplyTest, FileRepliesSplitAtEsc) {
  using Lines = std::vector<std::string>;
  // ESC separates lines. Empty lines between separators are kept, a trailing ESC adds no empty
  // last line, and an empty reply gives no lines.
  EXPECT_EQ(SplitFileReply(""), Lines{});
  EXPECT_EQ(SplitFileReply("TS1\x1bTS2"), (Lines{"TS1", "TS2"}));
  EXPECT_EQ(SplitFileReply("\x1b\x1bz"), (Lines{"", "", "z"}));
  EXPECT_EQ(SplitFileReply("a\x1b"), Lines{"a"});
}

TEST(FarmLogTest, SecretsNeverReachTheLog) {
  struct Case {
    const char* line;
    std::string marked, left_out;
  };
  // Secrets are the DOAPP payload, the MAC after the time in ADDSVR, everything after "^", and the
  // text between "+" and its "|". The default replaces each with "<hidden>" and kLeftOut drops it,
  // even an empty DOAPP payload. A DOAPP inside a relay command is masked as well. An ADDSVR line
  // without "|" and plain requests pass unchanged, a trailing CR included.
  const Case cases[] = {
      {"DOAPPsecret-payload|", "DOAPP <hidden>", "DOAPP"},
      {"DOAPP", "DOAPP <hidden>", "DOAPP"},
      {"ADDSVRTS3|1700000000|ab01cd", "ADDSVRTS3|1700000000|<hidden>", "ADDSVRTS3|1700000000|"},
      {"ADDSVRTS3", "ADDSVRTS3", "ADDSVRTS3"},
      {"^s3cret", "^<hidden>", "^"},
      {"+s3cret|GETCONF", "+<hidden>|GETCONF", "+|GETCONF"},
      {"+s3cret|DOAPPpayload", "+<hidden>|DOAPP <hidden>", "+|DOAPP"},
      {"+s3cret", "+<hidden>", "+"},
      {"GETFILEBRAX_SVR.TXT\r", "GETFILEBRAX_SVR.TXT\r", "GETFILEBRAX_SVR.TXT\r"},
      {"NOTEPAD|DOM\\U", "NOTEPAD|DOM\\U", "NOTEPAD|DOM\\U"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoggableLine(c.line), c.marked) << c.line;
    EXPECT_EQ(LoggableLine(c.line, HiddenPart::kLeftOut), c.left_out) << c.line;
  }
}

}  // namespace
}  // namespace kavu::farm
