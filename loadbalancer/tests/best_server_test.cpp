/*
 * Tests GetBestServerFor and GetRemoteServerLoad on the FarmFixture's fake peer network and store.
 * Each case writes SL_NOTEPAD.SIF with one line per server, sets how each peer answers the load
 * query, and checks which line comes back, or "*NONE*". Further cases cover this server measured
 * in-process through farm_.own_app_load and alternate names from BRAX_SVR.TXT and
 * ALTERNATE_SVR.TXT. Others cover the SSL form driven by SL_NOTEPAD.SCD, the order of logged
 * lines, concurrent peer queries and the SRVLOAD query.
 */
#include "loadbalancer/best_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "loadbalancer/peer_load.h"
#include "loadbalancer/tests/farm_fixture.h"

namespace kavu::loadbalancer {
namespace {

using ::testing::ElementsAre;
using testing::FarmFixture;
using Lines = std::vector<std::string>;

const std::string kArgument = "NOTEPAD|DOM\\USER";
// Peer replies end in a NUL, so each canned answer is followed by one.
const std::string kNul(1, '\0');

// A SIF line starts with the server name; the chosen line is returned whole, so tests compare
// against this same text.
std::string Line(const std::string& server) { return server + ",notepad.exe,C:\\,Everyone,5"; }

class BestServerTest : public FarmFixture {
 protected:
  // How a peer answers the load query: a reply text, or one of the words below.
  void Peer(const std::string& server, const std::string& answer) {
    std::string address = *net_.ResolveIPv4(server);
    kavu::testing::FakePeerNetwork::Peer& peer = net_.At(address);
    // "down" makes the peer ignore the ping and "refused" makes it refuse the connection; any
    // other answer is used as the reply text.
    peer.echo = answer != "down";
    peer.accepts = answer != "refused";
    // Replies are keyed by the query argument, so only a query for kArgument receives this answer.
    peer.replies[kArgument] = {answer + kNul};
  }
  std::string Best() {
    std::string reply;
    GetBestServerFor(ctx_, kArgument, reply);
    return reply;
  }
};

TEST_F(BestServerTest, ChoosesTheLeastLoadedPeerInFileOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;  // of TS2, TS3, ...
    // Answers go to TS2, TS3, … in order, so index 0 is TS2.
    int chosen;                        // index into the answers, -1 for *NONE*
  } cases[] = {
      {"ties keep the earlier", {"5", "3", "3"}, 1},
      {"-1 is never chosen", {"-1", "4", "2"}, 2},
      {"all full", {"-1", "-1", "-1"}, -1},
      {"a chosen 0 is a real load", {"0", "7"}, 0},
      {"a later 0 wins", {"7", "0"}, 1},
      {"a failure text counts as -1", {"*ERR_CONNECTING*", "4"}, 1},
      {"an empty reply counts as -1", {"", "4"}, 1},
      {"a peer that does not answer the ping", {"down", "4"}, 1},
      {"a peer that refuses the connection", {"refused", "4"}, 1},
      {"a disconnected session wins", {"3", "1", "2"}, 1},
      {"a negative load other than -1 is large unsigned", {"-5", "9"}, 1},
  };
  for (const Case& c : cases) {
    Lines sif;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      std::string server = "TS" + std::to_string(i + 2);
      Peer(server, c.answers[i]);
      sif.push_back(Line(server));
    }
    Write("SL_NOTEPAD.SIF", sif);
    // With answers 5, 3, 3 the result is index 1 (TS3), because an equal load does not replace the
    // current choice; "-5" loses to 9 as the case name says.
    EXPECT_EQ(Best(), c.chosen < 0 ? "*NONE*" : sif[c.chosen]) << c.what;
  }
}

// This server is itself by its whole name or its first label, in any case; under an address or
// a longer name that merely begins with its name it is asked over TCP like a peer.
TEST_F(BestServerTest, MeasuresItselfByItsNameOrFirstLabelOnly) {
  int own_measured = 0;
  // Counts how often this server is measured in-process, and checks each call receives the query's
  // own argument.
  farm_.own_app_load = [&](std::string_view argument) {
    EXPECT_EQ(argument, kArgument);
    ++own_measured;
    return 2;
  };
  Peer("TS2", "3");
  net_.AddHost("TS10", "127.0.0.20");
  net_.Answer("127.0.0.11", kArgument, "9");  // this server asked over TCP
  net_.Answer("127.0.0.20", kArgument, "9");
  struct Case {
    std::string own_field;
    bool local;
  } cases[] = {
      {"ts1", true},   {"ts1.farm.example", true},   {"127.0.0.11", false},
      {"TS10", false}, {"TS1X.farm.example", false},
  };
  net_.AddHost("TS1X.farm.example", "127.0.0.11");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own_field);
    int measured_before = own_measured;
    Write("SL_NOTEPAD.SIF", {Line(c.own_field), Line("TS2")});
    // Measured here it gives 2 and wins over TS2's 3; asked over TCP it gives 9 and loses.
    EXPECT_EQ(Best(), c.local ? Line(c.own_field) : Line("TS2"));
    // Local forms measure exactly once per query; forms asked over TCP never call own_app_load.
    EXPECT_EQ(own_measured - measured_before, c.local ? 1 : 0);
  }
  // TS10 was really reached on its address at port 30000 rather than taken for this server.
  EXPECT_THAT(net_.connected(), ::testing::Contains("127.0.0.20:30000"));
}

TEST_F(BestServerTest, OneLineFileTakesTheNamedServersLoad) {
  farm_.own_app_load = [](std::string_view) { return 4; };
  struct Case {
    const char* what;
    std::string server;
    std::string answer;
    int64_t own_load;
    bool chosen;
  } cases[] = {
      {"peer with room", "TS2", "6", 4, true},
      {"peer full while this server has room", "TS2", "-1", 4, false},
      {"peer with room while this server is full", "TS2", "6", -1, true},
      {"peer down", "TS2", "down", 4, false},
      {"this server with room", "TS1", "", 4, true},
      {"this server full", "TS1", "", -1, false},
  };
  for (const Case& c : cases) {
    // TS1 is this server and has no fake peer; its load comes from own_app_load, set just below.
    if (c.server != "TS1") Peer(c.server, c.answer);
    int64_t own = c.own_load;
    farm_.own_app_load = [own](std::string_view) { return own; };
    Write("SL_NOTEPAD.SIF", {Line(c.server)});
    // With one line only the named server's load matters: -1 or a peer that is down gives *NONE*,
    // and this server being full does not block a peer with room.
    EXPECT_EQ(Best(), c.chosen ? Line(c.server) : "*NONE*") << c.what;
  }
}

TEST_F(BestServerTest, NoServerFileOrAnEmptyOneNamesNone) {
  // No SIF file at all, then an empty one; both name no server.
  EXPECT_EQ(Best(), "*NONE*");
  Write("SL_NOTEPAD.SIF", {});
  EXPECT_EQ(Best(), "*NONE*");
}

TEST_F(BestServerTest, WritesTheChosenServerUnderItsAlternateName) {
  Write("BRAX_SVR.TXT", {"TS2", "TS3"});
  // Alternates pair with BRAX_SVR.TXT by position: TS2 has none and TS3 has ts3.farm.example.
  Write("ALTERNATE_SVR.TXT", {"", "ts3.farm.example"});
  Write("SL_NOTEPAD.SIF", {Line("TS2"), Line("ts3")});
  Peer("TS2", "5");
  Peer("TS3", "2");
  // TS3's 2 beats TS2's 5, and the chosen line comes back under the alternate name with the rest
  // of the line unchanged.
  EXPECT_EQ(Best(), Line("ts3.farm.example"));
  Peer("TS3", "8");
  EXPECT_EQ(Best(), Line("TS2"));
  // A shorter alternate file is padded: the server below its end has no alternate.
  Write("ALTERNATE_SVR.TXT", {"ts2.farm.example"});
  Peer("TS3", "1");
  // The one-line alternate file now covers TS2 only, so the chosen ts3 keeps the name from its SIF
  // line.
  EXPECT_EQ(Best(), Line("ts3"));
}

TEST_F(BestServerTest, TlsFormTakesTheHostAndTheRelayPort) {
  // SCD lines "1","1" turn the SSL form on; "1","0" near the end turns it off again.
  Write("SL_NOTEPAD.SCD", {"1", "1"});
  net_.AddHost("TS2:3390", "127.0.0.12");
  Write("SL_NOTEPAD.SIF", {"TS2:3390,notepad.exe,C:\\,Everyone,5"});
  Peer("TS2", "3");
  // With no SSL_Port value the reply names port 13389, and the host keeps only the part before its
  // own ":3390".
  EXPECT_EQ(Best(), "SSL:TS2:13389,notepad.exe,C:\\,Everyone,5") << "where the relay listens";

  registry_.CreateKey(platform::Hive::kLocalMachine, platform::kLocalParamsKey);
  registry_.SetValue(platform::Hive::kLocalMachine, platform::kLocalParamsKey, "SSL_Port",
                     platform::RegValue::Sz(""));
  // An empty SSL_Port is written as is, leaving nothing after the colon.
  EXPECT_EQ(Best(), "SSL:TS2:,notepad.exe,C:\\,Everyone,5");
  registry_.SetValue(platform::Hive::kLocalMachine, platform::kLocalParamsKey, "SSL_Port",
                     platform::RegValue::Sz("8443"));
  EXPECT_EQ(Best(), "SSL:TS2:8443,notepad.exe,C:\\,Everyone,5");

  Peer("TS2", "-1");
  // A full server is still dropped in the SSL form.
  EXPECT_EQ(Best(), "*NONE*");
  Write("SL_NOTEPAD.SCD", {"1", "0"});
  Peer("TS2", "3");
  EXPECT_EQ(Best(), "TS2:3390,notepad.exe,C:\\,Everyone,5");
}

TEST_F(BestServerTest, LogsTheScanInFileOrder) {
  farm_.own_app_load = [](std::string_view) { return 0; };
  Write("SL_NOTEPAD.SIF", {Line("TS2"), Line("TS1"), Line("TS3")});
  Peer("TS2", "down");
  Peer("TS3", "4");
  EXPECT_EQ(Best(), Line("TS1"));
  std::vector<std::string> log = LogLines();
  // The peer client's own lines come from the peers' threads; the choice's lines keep order.
  std::erase_if(log, [](const std::string& l) {
    return l.starts_with("SEND_COMMAND") || l.starts_with("EXIT SEND_COMMAND") ||
           l.starts_with("Resolve");
  });
  // TS2's failed ping is logged as a load of 4294967295 and leaves *NONE*; TS1 is measured
  // in-process under "IS LOCAL SERVER" and wins with 0, and TS3's 4 does not replace it.
  EXPECT_THAT(
      log,
      ElementsAre("GET_BEST_SERVER_FOR NOTEPAD|DOM\\USER", "GET_BEST_SERVER_FOR a2 = NOTEPAD",
                  "NEED SSL = ", "Loaded SL_NOTEPAD.SIF", "Scan each server", "PING " + Line("TS2"),
                  "FAILED TO PING TS2", "GET_LOAD_FROM returned (ie. p) 4294967295",
                  "CURRENT LEVEL (ie. m) = 0", "BS current set to *NONE*", "IS LOCAL SERVER",
                  "GET_LOAD_FROM returned (ie. p) 0", "CURRENT LEVEL (ie. m) = 0",
                  "BS current set to " + Line("TS1"), "PING " + Line("TS3"),
                  "PING OK, GET_LOAD_FROM TS3", "GET_LOAD_FROM returned (ie. p) 4",
                  "CURRENT LEVEL (ie. m) = 0", "BS current set to " + Line("TS1"),
                  "Lookup_alternate_server called for " + Line("TS1"), "q = TS1",
                  "svr = notepad.exe,C:\\,Everyone,5",
                  "Lookup_alternate_name exits with result = " + Line("TS1"),
                  "GET_BEST_SERVER_FOR result = " + Line("TS1")));
}

// The timing is the behaviour here: the peers are asked at once.
TEST_F(BestServerTest, AsksThePeersAtOnce) {
  Lines sif;
  // Four peers answer 8, 7, 6 and 5, each after 500 ms; TS5's 5 is the lowest.
  for (int i = 2; i <= 5; ++i) {
    std::string server = "TS" + std::to_string(i);
    Peer(server, std::to_string(10 - i));
    net_.At(*net_.ResolveIPv4(server)).delay = std::chrono::milliseconds(500);
    sif.push_back(Line(server));
  }
  Write("SL_NOTEPAD.SIF", sif);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Best(), Line("TS5"));
  // The limit sits below the sum of the four delays, so the test passes only if the queries
  // overlap.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(1500));  // 2000 one by one
}

TEST_F(BestServerTest, Load4AsksOnlyAListedServer) {
  // SRVLOAD answers at the addresses of TS2 and TS3.
  net_.Answer("127.0.0.12", "SRVLOAD", "37");
  net_.Answer("127.0.0.13", "SRVLOAD", "12");
  Write("BRAX_SVR.TXT", {"TS1", "TS2"});
  Write("ALTERNATE_SVR.TXT", {"", "ts3"});
  struct Case {
    std::string server;
    std::string reply;
  } cases[] = {{"ts2", "37"}, {"TS3", "12"}, {"127.0.0.13", ""}, {"TS4", ""}, {"", ""}};
  for (const Case& c : cases) {
    std::string reply = "stale";
    GetRemoteServerLoad(ctx_, c.server, reply);
    EXPECT_EQ(reply, c.reply) << c.server;
  }
  // Only "ts2" (listed in BRAX_SVR.TXT, in another case) and "TS3" (listed as an alternate) were
  // queried; a bare address, an unlisted server and an empty name send nothing and reply empty.
  EXPECT_EQ(net_.sent(), (Lines{"SRVLOAD\r", "SRVLOAD\r"}));
  // With TS2 ignoring the ping its load query is not answered, and the stale reply is cleared to
  // empty.
  net_.At("127.0.0.12").echo = false;
  std::string reply = "stale";
  GetRemoteServerLoad(ctx_, "TS2", reply);
  EXPECT_EQ(reply, "");
}

}  // namespace
}  // namespace kavu::loadbalancer
