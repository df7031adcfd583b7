/*
 * Tests TConfigSync against a fake peer network and a real store in a temporary directory. The
 * fixture builds a PeerCommandClient on the fake network, a TConfigSync that logs into log_, names
 * this server ts1, and maps TS1..TS4 to 127.0.0.11..14. Each test seeds local files with Local,
 * makes peers serve files with Peer, then runs Timer2Timer, Pass or UpdateFrom. It then checks
 * LocalFiles, log_ and the commands sent.
 */
#include "sync/t_config_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "shared/db_file_container.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_peer_network.h"
#include "tests/support/store_faults.h"
#include "tests/support/temp_machine.h"

namespace kavu::sync {
namespace {

using ::testing::ElementsAre;
using testing::FakePeerNetwork;
using ::testing::UnorderedElementsAreArray;
using Files = std::map<std::string, std::vector<std::string>>;

// A single NUL. A complete peer reply ends with it; a reply without it counts as no answer.
const std::string kNul(1, '\0');

class ConfigSyncTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: store_ uses dir_, and sync_ uses client_ and store_,
  // which are all declared before it.
  ConfigSyncTest()
      : store_((dir_.path() / "kavu.tdb").string()),
        client_(net_, nullptr, Options()),
        sync_(client_, store_, "C:\\WINDOWS\\system32\\Velmgate\\",
              [this](std::string_view line) { log_.emplace_back(line); }) {
    EXPECT_EQ(CreateContainer(store_), StoreStatus::kOk);
    sync_.ServiceStart("ts1");
    for (int i = 1; i <= 4; ++i) {
      std::string address = "127.0.0.1" + std::to_string(i);
      net_.AddHost("TS" + std::to_string(i), address);
    }
  }
  // Caps a reply at kMaxSyncReplyBytes; the GETCONF break case goes past this cap.
  static PeerClientOptions Options() {
    PeerClientOptions options;
    options.max_reply_bytes = kMaxSyncReplyBytes;
    return options;
  }

  void Local(const Files& files) {
    for (const auto& [name, lines] : files)
      ASSERT_EQ(ReplaceContainerFile(store_, name, lines), StoreStatus::kOk);
  }
  Files LocalFiles() {
    std::vector<std::string> names;
    ListContainerFiles(store_, "", &names);
    Files files;
    for (const std::string& name : names) {
      ReadContainerFile(store_, name, &files[name]);
    }
    return files;
  }
  // A peer that serves `files` as the load balancing service would.
  void Peer(const std::string& address, const Files& files) {
    FakePeerNetwork::Peer& peer = net_.At(address);
    // Old replies are cleared first, so a break set by an earlier round does not linger.
    peer.replies.clear();
    std::string list;
    for (const auto& [name, lines] : files) {
      // The map is sorted, so the list comes out like ",BRAX_SVR.TXT,SL_FLAG.CNF", each name
      // preceded by a comma.
      list += "," + name;
      // Each file is served as one chunk: its lines joined by ESC, then the NUL.
      peer.replies["GETFILE" + name] = {platform::Join(lines, "\x1b") + kNul};
    }
    peer.replies["GETCONF"] = {list + kNul};
  }
  // Keeps only the sent commands equal to command plus "\r", the form the client sends.
  std::vector<std::string> SentTo(const std::string& command) {
    std::vector<std::string> sent = net_.sent();
    return {sent.begin(), std::remove_if(sent.begin(), sent.end(), [&](const std::string& s) {
              return s != command + "\r";
            })};
  }

  kavu::testing::TempDir dir_;
  std::string store_;
  FakePeerNetwork net_;
  PeerCommandClient client_;
  std::vector<std::string> log_;
  TConfigSync sync_;
};

// With no counter file, each pass logs "MY_VER = 0", which is used to count passes. Event 1
// passes, events 2 to 30 do not, and event 31 does.
TEST_F(ConfigSyncTest, FirstTimerEventMakesAPassThenEveryThirtieth) {
  auto passes = [&] { return std::count(log_.begin(), log_.end(), "MY_VER = 0"); };
  sync_.Timer2Timer();
  EXPECT_EQ(passes(), 1);
  for (int i = 0; i < 29; ++i) sync_.Timer2Timer();
  EXPECT_EQ(passes(), 1);
  sync_.Timer2Timer();
  EXPECT_EQ(passes(), 2);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "Enter TIMER2"), 31);
  EXPECT_EQ(log_.back(), "Exit TIMER2");
}

// Local is 5. TS2 at 3 is only probed, TS3 at 7 is pulled, and TS4 at 7 is not above 7. So there
// is exactly one GETCONF, and SL_OTHER.SIF never arrives.
TEST_F(ConfigSyncTest, PullsFromTheFirstPeerWithTheHighestVersion) {
  Local({{"SL_FLAG.CNF", {"5"}}, {"BRAX_SVR.TXT", {"TS1", "TS2", "TS3", "TS4"}}});
  Peer("127.0.0.12", {{"SL_FLAG.CNF", {"3"}}, {"BRAX_SVR.TXT", {"TS1", "TS2"}}});
  Peer("127.0.0.13", {{"SL_FLAG.CNF", {"7"}},
                      {"BRAX_SVR.TXT", {"TS1", "TS2", "TS3", "TS4"}},
                      {"SL_APP.SIF", {"TS3,app.exe,,Everyone,5"}}});
  Peer("127.0.0.14", {{"SL_FLAG.CNF", {"7"}}, {"SL_OTHER.SIF", {"x"}}});
  sync_.Pass();
  EXPECT_EQ(SentTo("GETCONF").size(), 1u);
  EXPECT_THAT(net_.connected(), ::testing::Contains("127.0.0.13:30000"));
  Files files = LocalFiles();
  EXPECT_EQ(files["SL_FLAG.CNF"], std::vector<std::string>{"7"});
  EXPECT_EQ(files["SL_APP.SIF"], std::vector<std::string>{"TS3,app.exe,,Everyone,5"});
  EXPECT_FALSE(files.count("SL_OTHER.SIF"));
}

// This server is left out by its name or by a name whose first label is its name, as every
// program of the server knows it; an address or a longer name is a peer.
TEST_F(ConfigSyncTest, LeavesOnlyThisServerOutOfThePeers) {
  Local({{"BRAX_SVR.TXT",
          {"127.0.0.11", "ts1.farm.example", "ts1", "TS2", "Ts1", "TS10", "ts1x.farm.example"}}});
  net_.At("127.0.0.11");
  net_.At("127.0.0.12");
  sync_.Pass();
  EXPECT_THAT(log_, ::testing::Contains("REMOVE THIS SERVER FROM THE LIST (TS1) c=1"));
  for (const char* own : {"ts1", "Ts1", "ts1.farm.example"})
    EXPECT_EQ(std::count(log_.begin(), log_.end(), std::string("LOOP ITERATION FOR ") + own), 0)
        << own;
  for (const char* peer : {"127.0.0.11", "TS2", "TS10", "ts1x.farm.example"})
    EXPECT_THAT(log_, ::testing::Contains(std::string("LOOP ITERATION FOR ") + peer));
}

TEST_F(ConfigSyncTest, ReadsTheVersionsAsThePeersWriteThem) {
  struct Case {
    const char* what;
    Files local;
    std::vector<std::string> peer_flag_chunks;
    bool pulled;
  } cases[] = {
      {"missing local counter is 0", {}, {"1" + kNul}, true},
      {"empty local counter is 0", {{"SL_FLAG.CNF", {}}}, {"1" + kNul}, true},
      {"local counter not a number is 0", {{"SL_FLAG.CNF", {"x"}}}, {"1" + kNul}, true},
      {"only the peer's first line counts",
       {{"SL_FLAG.CNF", {"5"}}},
       {"4\x1b"
        "9" +
        kNul},
       false},
      {"equal version pulls nothing", {{"SL_FLAG.CNF", {"5"}}}, {"5" + kNul}, false},
      {"a reply cut before its NUL is no answer", {{"SL_FLAG.CNF", {"5"}}}, {"50"}, false},
      {"a failure text is no answer", {}, {"*ERR_X*" + kNul}, false},
      {"a peer version not a number is skipped", {}, {"7a" + kNul}, false},
  };
  // Each case resets the counter and the list. The peer serves SL_APP.LDI, with the case's chunks
  // as its counter reply; a pull shows up as one new GETCONF.
  for (const Case& c : cases) {
    for (const char* name : {"SL_FLAG.CNF", "BRAX_SVR.TXT"}) {
      DeleteContainerFile(store_, name);
    }
    Local(c.local);
    Local({{"BRAX_SVR.TXT", {"TS1", "TS2"}}});
    Peer("127.0.0.12", {{"SL_APP.LDI", {"1"}}});
    net_.At("127.0.0.12").replies["GETFILESL_FLAG.CNF"] = c.peer_flag_chunks;
    // Sent commands pile up across cases, so only the difference is compared.
    size_t before = SentTo("GETCONF").size();
    sync_.Pass();
    EXPECT_EQ(SentTo("GETCONF").size() - before, c.pulled ? 1u : 0u) << c.what;
  }
}

TEST_F(ConfigSyncTest, DeletesTheUnlistedConfigurationFilesByExactName) {
  // sl_gen.ldi survives under the peer's name SL_GEN.LDI. GEN.LDI and SL_GONE.SIF are deleted.
  // APPS.VLX and notes.dat stay because no mask matches them.
  Local({{"SL_FLAG.CNF", {"1"}},
         {"BRAX_SVR.TXT", {"TS1", "TS2"}},
         {"APPS.VLX", {"Everyone,LOCAL,Local,00"}},
         {"sl_gen.ldi", {"old"}},
         {"GEN.LDI", {"inside a listed name"}},
         {"SL_GONE.SIF", {"x"}},
         {"notes.dat", {"not a configuration file"}}});
  Peer("127.0.0.12", {{"SL_FLAG.CNF", {"2"}},
                      {"BRAX_SVR.TXT", {"TS1", "TS2"}},
                      {"SL_GEN.LDI", {"1", "0", "0", "0", "0"}}});
  sync_.Pass();
  Files files = LocalFiles();
  std::vector<std::string> names;
  for (const auto& [name, lines] : files) names.push_back(name);
  EXPECT_THAT(names, UnorderedElementsAreArray(
                         {"SL_FLAG.CNF", "BRAX_SVR.TXT", "APPS.VLX", "SL_GEN.LDI", "notes.dat"}));
  EXPECT_EQ(files["SL_GEN.LDI"].size(), 5u);
  EXPECT_EQ(files["SL_FLAG.CNF"], std::vector<std::string>{"2"});
}

TEST_F(ConfigSyncTest, TakesOnlyConfigurationNamesAndFetchesTheCounterLast) {
  Local({{"BRAX_SVR.TXT", {"TS1", "TS2"}}});
  Peer("127.0.0.12", {});
  FakePeerNetwork::Peer& peer = net_.At("127.0.0.12");
  // The list holds a case duplicate, an empty name, an EXE, an overlong name and a control
  // character. Only APPS.VLX, SL_FLAG.CNF, SL_A.SIF and SL_A.XTN may be fetched.
  peer.replies["GETCONF"] = {
      "APPS.VLX,SL_FLAG.CNF,sl_a.sif,EVIL.EXE,,SL_A.SIF,THIS_NAME_IS_FAR_TOO_LONG_FOR.TXT,"
      "BAD\x01.TXT,SL_A.XTN" +
      kNul};
  for (const char* name : {"APPS.VLX", "SL_A.SIF", "SL_A.XTN", "EVIL.EXE"}) {
    peer.replies[std::string("GETFILE") + name] = {"line" + kNul};
  }
  peer.replies["GETFILESL_FLAG.CNF"] = {"3" + kNul};
  sync_.Pass();
  std::vector<std::string> fetched;
  for (const std::string& s : net_.sent()) {
    if (s.starts_with("GETFILE")) fetched.push_back(s);
  }
  // The first GETFILESL_FLAG.CNF is the version probe; the last is the counter, moved to the end
  // of the pull.
  EXPECT_THAT(fetched, ElementsAre("GETFILESL_FLAG.CNF\r", "GETFILEAPPS.VLX\r", "GETFILESL_A.SIF\r",
                                   "GETFILESL_A.XTN\r", "GETFILESL_FLAG.CNF\r"));
  Files files = LocalFiles();
  EXPECT_FALSE(files.count("EVIL.EXE"));
  EXPECT_EQ(files["SL_FLAG.CNF"], std::vector<std::string>{"3"});
  EXPECT_EQ(files["APPS.VLX"], std::vector<std::string>{"line"});
}

TEST_F(ConfigSyncTest, BrokenTransferLeavesTheLocalConfigurationWhole) {
  Files before = {{"SL_FLAG.CNF", {"1"}},
                  {"BRAX_SVR.TXT", {"TS1", "TS2"}},
                  {"SL_OLD.SIF", {"TS1,old.exe,,Everyone,1"}},
                  {"SL_APP.SIF", {"TS1,app.exe,,Everyone,1"}}};
  Local(before);
  Files peer_files = {{"SL_FLAG.CNF", {"2"}},
                      {"BRAX_SVR.TXT", {"TS1", "TS2"}},
                      {"SL_APP.SIF", {"TS2,app.exe,,Everyone,9"}},
                      {"SL_NEW.SIF", {"TS2,new.exe,,Everyone,1"}}};
  Peer("127.0.0.12", peer_files);
  struct Break {
    const char* what;
    std::string command;
    std::vector<std::string> chunks;
  } breaks[] = {
      {"reset in the middle of a file", "GETFILESL_NEW.SIF", {"TS2,ne", FakePeerNetwork::kReset}},
      {"close before the NUL", "GETFILESL_APP.SIF", {"TS2,app"}},
      {"refused GETCONF", "GETCONF", {}},
      {"GETCONF over the cap",
       "GETCONF",
       {",SL_APP.SIF" + std::string(kMaxSyncReplyBytes, ',') + kNul}},
  };
  // Peer rebuilds the healthy replies each round, and then one command is broken.
  for (const Break& b : breaks) {
    Peer("127.0.0.12", peer_files);
    net_.At("127.0.0.12").replies[b.command] = b.chunks;
    sync_.Pass();
    EXPECT_EQ(LocalFiles(), before) << b.what;
  }
  // The peer mends itself: the next pass takes its configuration.
  Peer("127.0.0.12", peer_files);
  // With the same peer, a pass now pulls, because the failed rounds stored no new counter.
  sync_.Pass();
  EXPECT_EQ(LocalFiles(), peer_files);
}

TEST_F(ConfigSyncTest, APeerListingMoreFilesThanAStoreHoldsIsNotFetched) {
  Files before = {{"SL_FLAG.CNF", {"1"}}, {"BRAX_SVR.TXT", {"TS1", "TS2"}}};
  Local(before);
  Files peer_files = {{"SL_FLAG.CNF", {"2"}}};
  // kMaxContainerFiles SIF names plus SL_FLAG.CNF are one more than a store holds, so no GETFILE
  // of the list is sent.
  for (size_t i = 0; i < kMaxContainerFiles; ++i) {
    peer_files["SL_A" + std::to_string(i) + ".SIF"] = {"TS2,a.exe,,Everyone,0"};
  }
  Peer("127.0.0.12", peer_files);
  sync_.Pass();
  EXPECT_TRUE(SentTo("GETFILESL_A0.SIF").empty());
  EXPECT_EQ(LocalFiles(), before);
}

TEST_F(ConfigSyncTest, LogsAPassInOrder) {
  Local({{"SL_FLAG.CNF", {"1"}}, {"BRAX_SVR.TXT", {"TS1", "TS2", "TS3"}}});
  Peer("127.0.0.12", {{"SL_FLAG.CNF", {"2"}}});
  // With echo off, TS3 fails the ping and is only logged.
  net_.At("127.0.0.13").echo = false;
  sync_.Timer2Timer();
  // SL_FLAG.CNF is the only name listed, so the pull fetches just that file. TS1 is first in the
  // list, hence c=0.
  EXPECT_THAT(
      log_, ElementsAre("Enter TIMER2", "Load sl_flag.cnf", "ci[0] := 1", "MY_VER = 1",
                        "Load brax_svr.txt", "REMOVE THIS SERVER FROM THE LIST (TS1) c=0",
                        "LOOP ITERATION FOR TS2", "PING OK, SEND GETFILESL_FLAG.CNF to TS2",
                        "RESULT = 2", "Update_from TS2 called.", "GETCONF returned = ,SL_FLAG.CNF",
                        "Now update the files defined in the returned filelist - "
                        ",SL_FLAG.CNF,",
                        "GetFile SL_FLAG.CNF", "Update_from exists", "END LOOP ITERATION FOR TS2",
                        "LOOP ITERATION FOR TS3", "Failed to PING to TS3",
                        "END LOOP ITERATION FOR TS3", "Exit TIMER2"));
  log_.clear();
  DeleteContainerFile(store_, "SL_FLAG.CNF");
  sync_.Pass();
  // When the counter file is missing, the first line names the program folder followed by
  // sl_flag.cnf.
  EXPECT_EQ(log_[0], "Cannot locate C:\\WINDOWS\\system32\\Velmgate\\sl_flag.cnf");
}

// Calvot killed at any step of storing a pull leaves the old configuration or the new one,
// never a mixture: each run below is killed one store step later, until one runs to its end.
TEST_F(ConfigSyncTest, APullKilledAtAnyStepLeavesTheOldOrTheNewSet) {
  const Files old_set = {{"SL_FLAG.CNF", {"1"}},
                         {"BRAX_SVR.TXT", {"TS1", "TS2"}},
                         {"APPS.VLX", {"Everyone,OLD,Old,"}},
                         {"SL_OLD.SIF", {"TS1,old.exe,,Everyone,1"}},
                         {"SL_OLD.LDI", {"1", "1", "1", "1", "1"}}};
  const Files new_set = {{"SL_FLAG.CNF", {"2"}},
                         {"BRAX_SVR.TXT", {"TS1", "TS2", "TS3"}},
                         {"APPS.VLX", {"Everyone,NEW,New,", "Everyone,NEW2,Newer,"}},
                         {"SL_NEW.SIF", {"TS2,new.exe,,Everyone,1"}},
                         {"SL_NEW.SCD", {"0", "0", "relay"}}};
  Peer("127.0.0.12", new_set);
  int killed = 0;
  bool finished = false;
  // Each round restores the old set and forks. The child's write hook raises SIGKILL at store step
  // `step`. Every killed child must leave old_set, and the first round that runs to its end must
  // leave new_set.
  for (long step = 1; step < 500 && !finished; ++step) {
    SCOPED_TRACE("killed before store step " + std::to_string(step));
    for (const auto& [name, lines] : LocalFiles()) DeleteContainerFile(store_, name);
    Local(old_set);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SetContainerWriteHook([step](long n) {
        if (n == step) raise(SIGKILL);
      });
      // _exit skips destructors and test teardown in the child and reports the pull's result as
      // the exit status.
      _exit(sync_.UpdateFrom("TS2") ? 0 : 1);
    }
    int status = 0;
    // Polling with WNOHANG lets a hung child be killed after 20 s instead of blocking the test
    // run.
    bool ended = kavu::testing::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                                          std::chrono::seconds(20));
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the pull did not end";
    }
    Files now = LocalFiles();
    if (WIFSIGNALED(status)) {
      ++killed;
      EXPECT_EQ(now, old_set);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(now, new_set);
      finished = true;
    }
  }
  EXPECT_TRUE(finished);
  // Every delete, table and line of the pull is a step of its own.
  EXPECT_GT(killed, 10);
}

// The cases span up to 18446744073709551615. A local 4294967296 against a peer at 1 pulls nothing,
// so there is no 32-bit wrap. One past that top value, and -7, are not versions.
TEST_F(ConfigSyncTest, VersionsAboveThirtyTwoBitsCompareAsWritten) {
  struct Case {
    std::string local, peer;
    bool pulled;
  } cases[] = {
      {"2147483648", "2147483647", false},
      {"2147483648", "2147483649", true},
      {"4294967296", "1", false},
      {"2147483647", "2147483648", true},
      {"18446744073709551614", "18446744073709551615", true},
      {"18446744073709551615", "18446744073709551616", false},  // past the range: no version
      {"5", "-7", false},
  };
  for (const Case& c : cases) {
    Local({{"SL_FLAG.CNF", {c.local}}, {"BRAX_SVR.TXT", {"TS1", "TS2"}}});
    Peer("127.0.0.12", {{"SL_FLAG.CNF", {c.peer}}, {"BRAX_SVR.TXT", {"TS1", "TS2"}}});
    size_t before = SentTo("GETCONF").size();
    sync_.Pass();
    EXPECT_EQ(SentTo("GETCONF").size() - before, c.pulled ? 1u : 0u) << c.local << " " << c.peer;
    std::vector<std::string> version;
    ReadContainerFile(store_, "SL_FLAG.CNF", &version);
    EXPECT_EQ(version, std::vector<std::string>{c.pulled ? c.peer : c.local});
  }
}

// A local store that cannot be read is no version 0: the pass asks no peer and stores nothing.
TEST_F(ConfigSyncTest, ALocalStoreThatCannotBeReadEndsThePass) {
  Local({{"SL_FLAG.CNF", {"5"}}, {"BRAX_SVR.TXT", {"TS1", "TS2"}}});
  Peer("127.0.0.12", {{"SL_FLAG.CNF", {"9"}}});
  // A 100 ms busy timeout makes the locked store fail quickly; afterwards it goes back to 10 s.
  SetContainerBusyTimeout(std::chrono::milliseconds(100));
  {
    kavu::testing::StoreLocker lock(store_, std::chrono::seconds(30));
    ASSERT_TRUE(lock.held());
    sync_.Pass();
    EXPECT_TRUE(lock.Release());
  }
  SetContainerBusyTimeout(std::chrono::seconds(10));
  // No command was sent at all: the pass ended at the counter read.
  EXPECT_TRUE(net_.sent().empty());
  EXPECT_THAT(log_, ::testing::Contains("Cannot read sl_flag.cnf - busy - pass ends"));
  EXPECT_EQ(LocalFiles()["SL_FLAG.CNF"], std::vector<std::string>{"5"});
}

TEST_F(ConfigSyncTest, AStopEndsThePassBeforeTheNextPeer) {
  Local({{"SL_FLAG.CNF", {"1"}}, {"BRAX_SVR.TXT", {"TS1", "TS2", "TS3"}}});
  Peer("127.0.0.12", {{"SL_FLAG.CNF", {"1"}}});
  Peer("127.0.0.13", {{"SL_FLAG.CNF", {"9"}}});
  // The stop comes while the first peer is being asked.
  client_.SetStopCheck([&] { return !net_.sent().empty(); });
  sync_.Pass();
  EXPECT_EQ(net_.sent(), std::vector<std::string>{"GETFILESL_FLAG.CNF\r"});
  EXPECT_THAT(log_, ::testing::Contains("Stopped - pass ends"));
  EXPECT_EQ(LocalFiles()["SL_FLAG.CNF"], std::vector<std::string>{"1"});
}

// An empty reply gives no lines, a lone ESC gives one empty line, and an empty tail after the last
// ESC adds nothing.
TEST(SplitFileReplyTest, EveryEscEndsALineAndAnEmptyTailIsNoLine) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(SplitFileReply(""), Lines{});
  EXPECT_EQ(SplitFileReply("a"), Lines{"a"});
  EXPECT_EQ(SplitFileReply("a\x1b"), (Lines{"a"}));
  EXPECT_EQ(SplitFileReply("a\x1b"
                           "b"),
            (Lines{"a", "b"}));
  EXPECT_EQ(SplitFileReply("\x1b"), (Lines{""}));
  EXPECT_EQ(SplitFileReply("a\x1b\x1b"
                           "b"),
            (Lines{"a", "", "b"}));
}

}  // namespace
}  // namespace kavu::sync
