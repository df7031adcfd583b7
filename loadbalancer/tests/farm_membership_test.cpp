/*
 * Tests the farm membership commands and the logon check. AddServer and DelServer edit the server
 * list BRAX_SVR.TXT and raise the number on the first line of SL_FLAG.CNF, and VerifyUser answers
 * a scrambled logon payload with "1" or "0" through a verifier and a LogonThrottle. FarmListTest
 * seeds a two-server list and a counter of 7, seals a farm key for its temp machine and gives the
 * farm context a JoinReplayGuard that reads now_. LogonCheckTest puts in a recording verifier and
 * a throttle driven by a fake clock. Threaded tests use held lookups or held verifiers to fix
 * which command waits while another runs.
 */
#include "loadbalancer/farm_membership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loadbalancer/join_replay_guard.h"
#include "loadbalancer/logon_throttle.h"
#include "loadbalancer/tests/farm_fixture.h"
#include "shared/farm_key.h"
#include "shared/mycrypt.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"

namespace kavu::loadbalancer {
namespace {

using testing::FarmFixture;
using Lines = std::vector<std::string>;

// The fixed time the tests start at. Signatures built at kNow plus or minus an offset therefore
// land a known number of seconds from the server's clock.
constexpr int64_t kNow = 1800000000;

class FarmListTest : public FarmFixture {
 protected:
  // The guard reads now_ on every call through this lambda. now_ is atomic because commands run on
  // several threads in some tests.
  FarmListTest() : key_(MakeFarmKey()), joins_([this] { return now_.load(); }) {
    // The counter starts at 7. Its second line, "kept", must survive every rewrite, which shows
    // that only the first line is the number.
    Write("BRAX_SVR.TXT", {"TS1", "TS2"});
    Write("SL_FLAG.CNF", {"7", "kept"});
    ctx_.machine = &machine_.machine();
    farm_.joins = &joins_;
    // The key is sealed to machine_. A key written for any other TempMachine cannot be opened
    // here, as AddServerWithoutAUsableFarmKeyRefusesEveryone shows.
    EXPECT_EQ(WriteFarmKey(registry_, machine_.machine(), key_), FarmKeyResult::kOk);
  }
  // ADDSVR as the set-up wizard sends it, signed with the farm key at this time.
  std::string Add(const std::string& name, const std::string& from) {
    return AddSigned(name, now_, key_, from);
  }
  std::string AddSigned(const std::string& name, int64_t time, const std::string& key,
                        const std::string& from) {
    // Drops the first six characters of the line BuildAddServerLine makes, leaving the argument
    // that AddServer takes.
    return AddRaw(BuildAddServerLine(key, name, time).substr(6), from);
  }
  std::string AddRaw(const std::string& argument, const std::string& from) {
    // Commands judge the sender by peer_address. These helpers change the shared ctx_, so threaded
    // tests copy the context instead of calling them.
    ctx_.peer_address = from;
    std::string reply;
    AddServer(ctx_, argument, reply);
    return reply;
  }
  std::string Del(const std::string& name, const std::string& from) {
    ctx_.peer_address = from;
    std::string reply;
    DelServer(ctx_, name, reply);
    return reply;
  }

  kavu::testing::TempMachine machine_;
  std::string key_;
  std::atomic<int64_t> now_{kNow};
  JoinReplayGuard joins_;
};

TEST_F(FarmListTest, AddServerJoinsANewServerOnce) {
  EXPECT_EQ(Add("TS3", "127.0.0.13"), "OK");  // sent by TS3 itself
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3"}));
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"8", "kept"}));

  // Names match regardless of case. An already listed name answers OK but changes neither the list
  // nor the counter.
  EXPECT_EQ(Add("ts3", "127.0.0.13"), "OK");  // already listed, in another case
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3"}));
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"8", "kept"}));

  EXPECT_EQ(Add("TS4", "127.0.0.11"), "OK");  // from this machine, for any name
  EXPECT_EQ(Read("BRAX_SVR.TXT").back(), "TS4");
}

TEST_F(FarmListTest, AddServerRefusesASpoofedName) {
  struct Case {
    const char* what;
    std::string name;
    std::string from;
  } cases[] = {
      {"name of another machine", "TS3", "127.0.0.14"},
      {"unknown name", "NOSUCH", "127.0.0.14"},
      {"another loopback address is not this machine", "TS9", "127.0.0.1"},
      {"no sender at all", "TS3", ""},
      {"empty name", "", "127.0.0.11"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Add(c.name, c.from), "NOK") << c.what;
  }
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2"}));
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"7", "kept"}));
  // The refusal log names both the claimed server and the real sender.
  EXPECT_THAT(LogLines(), ::testing::Contains("ADDSVR refused - TS3 is not the sender 127.0.0.14"));
}

TEST_F(FarmListTest, AddServerTakesOnlyAFreshSignatureOfTheFarmKey) {
  const std::string from = "127.0.0.13";  // TS3 itself
  // Signed exactly 300 s before the clock, the edge of the window. It is kept unused until after
  // the failing cases so that it is not yet remembered.
  const std::string accepted = BuildAddServerLine(key_, "TS3", kNow - 300).substr(6);
  std::string other_key = MakeFarmKey();
  std::string signed_for_ts4 = BuildAddServerLine(key_, "TS4", kNow);
  // Holds the last '|' and the MAC after it, so forged arguments can reuse a valid MAC of TS4.
  // substr(1) drops the '|'.
  std::string mac_of_ts4 = signed_for_ts4.substr(signed_for_ts4.rfind('|'));
  struct Case {
    const char* what;
    std::string argument;
    std::string reason;
  } cases[] = {
      {"no signature", "TS3", "the request carries no farm signature"},
      {"no time", "TS3|" + mac_of_ts4, "the request carries no farm signature"},
      {"a time that is not a number", "TS3|12a|" + mac_of_ts4.substr(1),
       "the request carries no farm signature"},
      {"another key", BuildAddServerLine(other_key, "TS3", kNow).substr(6),
       "TS3: the signature of TS3 does not match the farm key"},
      {"the MAC of another name", "TS3|" + std::to_string(kNow) + mac_of_ts4,
       "TS3: the signature of TS3 does not match the farm key"},
      {"a time written with a leading zero", "TS3|0" + std::to_string(kNow) + mac_of_ts4,
       "the request carries no farm signature"},
      {"five minutes and a second early", BuildAddServerLine(key_, "TS3", kNow - 301).substr(6),
       "TS3: the time of the request stands -301 s from this server's clock"},
      {"five minutes and a second late", BuildAddServerLine(key_, "TS3", kNow + 301).substr(6),
       "TS3: the time of the request stands 301 s from this server's clock"},
  };
  // Every malformed, foreign-keyed or off-window request is refused with its own logged reason.
  // The reported offset is the request time minus the clock, so -301 means 301 s early, one second
  // past the window.
  for (const Case& c : cases) {
    EXPECT_EQ(AddRaw(c.argument, from), "NOK") << c.what;
    EXPECT_THAT(LogLines(), ::testing::Contains("ADDSVR refused - " + c.reason)) << c.what;
  }
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2"}));
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"7", "kept"}));

  // Five minutes off is still in time; the same request a second time is not taken.
  EXPECT_EQ(AddRaw(accepted, from), "OK");
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3"}));
  // TS3 is removed first so that the repeat is not answered OK as an already listed name, and only
  // the replay check can refuse it.
  EXPECT_EQ(Del("TS3", "127.0.0.11"), "OK");
  // The guard remembered the MAC of the first acceptance, so the identical request is now a
  // replay.
  EXPECT_EQ(AddRaw(accepted, from), "NOK");
  EXPECT_THAT(LogLines(),
              ::testing::Contains("ADDSVR refused - TS3: the signed request was sent before"));

  // Neither the key nor a MAC reaches the log.
  std::string log = LogText();
  // Neither the hex form of the key nor any MAC text may appear in the log.
  EXPECT_EQ(log.find(FarmKeyToHex(key_)), std::string::npos);
  EXPECT_EQ(log.find(accepted.substr(accepted.rfind('|') + 1)), std::string::npos);
  EXPECT_EQ(log.find(mac_of_ts4.substr(1)), std::string::npos);
}

TEST_F(FarmListTest, ACopyOfAJoinFromAnotherSenderDoesNotUseItUp) {
  std::string line = BuildAddServerLine(key_, "TS3", kNow).substr(6);
  // Refused on the sender check before the guard records the MAC. Otherwise the genuine request
  // from TS3 would then be refused as a replay.
  EXPECT_EQ(AddRaw(line, "127.0.0.14"), "NOK");
  EXPECT_EQ(AddRaw(line, "127.0.0.13"), "OK");
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3"}));
}

TEST_F(FarmListTest, AddServerWithoutAUsableFarmKeyRefusesEveryone) {
  kavu::testing::TempMachine elsewhere;
  std::string sealed_elsewhere;
  // Overwrites the registry value with a key sealed for another machine, so machine_ cannot open
  // it. The cases run in order, and each set_up changes the state the previous one left.
  ASSERT_EQ(WriteFarmKey(registry_, elsewhere.machine(), key_), FarmKeyResult::kOk);
  struct Case {
    const char* what;
    std::function<void()> set_up;
    std::string reason;
  } cases[] = {
      {"sealed on another machine", [] {}, "the farm key cannot be opened"},
      {"written in the clear",
       [&] {
         // Stores the key as plain hex, which the code does not accept as a sealed key.
         platform::WriteRegString(registry_, platform::Hive::kLocalMachine,
                                  platform::kLocalParamsKey, kFarmKeyValue, FarmKeyToHex(key_));
       },
       "the farm key cannot be opened"},
      {"no key",
       [&] {
         registry_.DeleteValue(platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                               kFarmKeyValue);
       },
       "no farm key is set"},
  };
  for (const Case& c : cases) {
    c.set_up();
    EXPECT_EQ(Add("TS3", "127.0.0.13"), "NOK") << c.what;
    // A usable farm key is required even for requests from this machine.
    EXPECT_EQ(Add("TS4", "127.0.0.11"), "NOK") << c.what;  // not even from this machine
    std::string log = LogText();
    EXPECT_NE(log.find("ADDSVR refused - TS3: " + c.reason), std::string::npos) << c.what;
  }
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2"}));
  // Without a replay check nothing is taken either.
  ASSERT_EQ(WriteFarmKey(registry_, machine_.machine(), key_), FarmKeyResult::kOk);
  // With no replay guard configured, a correctly signed and fresh join is still refused.
  farm_.joins = nullptr;
  EXPECT_EQ(Add("TS3", "127.0.0.13"), "NOK");
  farm_.joins = &joins_;
  EXPECT_EQ(Add("TS3", "127.0.0.13"), "OK");
}

TEST(JoinReplayGuardTest, RemembersAMacOnlyWhileItCouldPassAndAtMostItsCapacity) {
  int64_t now = kNow;
  // The window is 300 s and at most 2 MACs are held. "a" and "b" fill it, "c" is refused as full
  // and "b" again is a replay. At kNow+301, "b" is 301 s behind and stale, so its entry is gone
  // and "c" fits. "a" at kNow+300 is still inside the window and still remembered.
  JoinReplayGuard guard([&] { return now; }, 300, 2);
  using V = JoinReplayGuard::Verdict;
  EXPECT_EQ(guard.Admit(kNow + 300, "a"), V::kAccepted);
  EXPECT_EQ(guard.Admit(kNow, "b"), V::kAccepted);
  EXPECT_EQ(guard.Admit(kNow, "c"), V::kFull);
  EXPECT_EQ(guard.Admit(kNow, "b"), V::kReplayed);
  now = kNow + 301;  // "b" can no longer pass the window, "a" still can
  EXPECT_EQ(guard.Admit(kNow, "b"), V::kStale);
  EXPECT_EQ(guard.Admit(kNow + 301, "c"), V::kAccepted);
  EXPECT_EQ(guard.Admit(kNow + 300, "a"), V::kReplayed);
}

TEST_F(FarmListTest, DelServerRemovesOnlyForThisMachineOrAFarmServer) {
  Write("BRAX_SVR.TXT", {"TS1", "TS2", "TS3"});
  EXPECT_EQ(Del("TS3", "127.0.0.14"), "NOK");  // TS4 is not in the farm
  EXPECT_EQ(Read("BRAX_SVR.TXT").size(), 3u);

  // Deleting an absent name answers OK, and the counter stays at 7 because nothing changed.
  EXPECT_EQ(Del("NOSUCH", "127.0.0.11"), "OK");
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"7", "kept"}));

  // A listed server may delete another entry. The match ignores case, and the counter is raised
  // once.
  EXPECT_EQ(Del("ts3", "127.0.0.12"), "OK");  // asked by TS2, a farm server
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2"}));
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"8", "kept"}));
}

TEST_F(FarmListTest, ASlowLookupForDelServerHoldsUpNoOtherListCommand) {
  Write("BRAX_SVR.TXT", {"TS1", "SLOW", "TS2"});
  net_.AddHost("SLOW", "127.0.0.30");
  net_.HoldResolve("SLOW");
  std::atomic<bool> deleted{false}, added{false};
  std::string del_reply, reply;
  // Each thread gets its own copy of the context with its own sender address.
  CommandContext from_ts2 = ctx_;
  from_ts2.peer_address = "127.0.0.12";  // TS2, found only after SLOW was looked up
  CommandContext local = ctx_;
  local.peer_address = "127.0.0.11";
  std::thread del, add;
  // The lookup is let go and both commands end on every way out of the test.
  struct Release {
    kavu::testing::FakePeerNetwork& net;
    std::thread& del;
    std::thread& add;
    ~Release() {
      net.ReleaseResolve("SLOW");
      if (del.joinable()) del.join();
      if (add.joinable()) add.join();
    }
  } release{net_, del, add};
  del = std::thread([&] {
    DelServer(from_ts2, "TS1", del_reply);
    deleted = true;
  });
  // DelServer must be blocked inside the SLOW lookup before AddServer starts, or the test would
  // prove nothing.
  ASSERT_TRUE(
      kavu::testing::WaitUntil([&] { return net_.held_lookups() == 1; }, std::chrono::seconds(10)))
      << "DelServer never looked SLOW up";
  add = std::thread([&] {
    AddServer(local, BuildAddServerLine(key_, "TS5", kNow).substr(6), reply);
    added = true;
  });
  // AddServer from this machine needs no lookup and must finish while DelServer still waits.
  // DelServer therefore must not hold the list during its lookup.
  EXPECT_TRUE(kavu::testing::WaitUntil([&] { return added.load(); }, std::chrono::seconds(10)))
      << "AddServer waited for DelServer's lookup";
  EXPECT_FALSE(deleted);
  net_.ReleaseResolve("SLOW");
  del.join();
  add.join();
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(del_reply, "OK");
  // TS1 is gone and TS5 is appended. The delete wrote over the list as it stood after the add, not
  // the copy it had before its lookup.
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"SLOW", "TS2", "TS5"}));
}

TEST_F(FarmListTest, DelServerFromAServerThatLeftMeanwhileIsRefused) {
  Write("BRAX_SVR.TXT", {"TS1", "SLOW", "TS2"});
  net_.AddHost("SLOW", "127.0.0.30");
  // TS2's lookup takes 600 ms. The 200 ms sleep lets the local delete of TS2 land while TS2's own
  // request still waits on that lookup.
  net_.DelayResolve("TS2", std::chrono::milliseconds(600));
  std::string del_reply;
  CommandContext from_ts2 = ctx_;
  from_ts2.peer_address = "127.0.0.12";
  std::thread del([&] { DelServer(from_ts2, "TS1", del_reply); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CommandContext local = ctx_;
  local.peer_address = "127.0.0.11";
  std::string reply;
  DelServer(local, "TS2", reply);
  del.join();
  EXPECT_EQ(reply, "OK");
  // By the time its lookup ends, TS2 is no longer on the list, so its request is refused.
  EXPECT_EQ(del_reply, "NOK");
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "SLOW"}));
}

TEST_F(FarmListTest, ListCommandsArrivingTogetherLoseNothing) {
  ctx_.peer_address = "127.0.0.11";
  std::vector<std::thread> threads;
  // Eight simultaneous joins from this machine. The list grows from 2 to 10 and the counter from 7
  // to 15, so no update is lost.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      std::string reply;
      AddServer(ctx_, BuildAddServerLine(key_, "NEW" + std::to_string(i), kNow).substr(6), reply);
      EXPECT_EQ(reply, "OK");
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Read("BRAX_SVR.TXT").size(), 10u);
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"15", "kept"}));
}

TEST_F(FarmListTest, WithoutAListNothingIsCreated) {
  DeleteContainerFile(store_, "BRAX_SVR.TXT");
  // Without a list, neither command creates one, and the counter stays the same.
  EXPECT_EQ(Add("TS4", "127.0.0.11"), "NOK");
  EXPECT_EQ(Del("TS1", "127.0.0.11"), "NOK");
  EXPECT_NE(ContainerFileExists(store_, "BRAX_SVR.TXT"), StoreStatus::kOk);
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"7", "kept"}));
}

TEST_F(FarmListTest, ACounterThatCannotBeRaisedLeavesTheListChange) {
  struct Case {
    const char* what;
    bool exists;
    Lines counter;
  } cases[] = {{"missing", false, {}}, {"empty", true, {}}, {"not a number", true, {"x"}}};
  // Each case adds a new name, TS3, TS4 and TS5, so every add really changes the list.
  int n = 3;
  for (const Case& c : cases) {
    DeleteContainerFile(store_, "SL_FLAG.CNF");
    if (c.exists) Write("SL_FLAG.CNF", c.counter);
    std::string name = "TS" + std::to_string(n++);
    // The join succeeds and the list is changed even when the counter cannot be raised. A counter
    // that was missing stays missing, and an empty or non-numeric one is left as it was.
    EXPECT_EQ(Add(name, "127.0.0.11"), "OK") << c.what;
    EXPECT_EQ(Read("BRAX_SVR.TXT").back(), name) << c.what;
    EXPECT_EQ(ContainerFileExists(store_, "SL_FLAG.CNF") == StoreStatus::kOk, c.exists) << c.what;
    EXPECT_EQ(Read("SL_FLAG.CNF"), c.counter) << c.what;
  }
}

TEST_F(FarmListTest, AJoinTheCounterCouldNotAnnounceIsRefusedAndChangesNothing) {
  const Lines largest = {"18446744073709551615", "kept"};
  Write("SL_FLAG.CNF", largest);
  // At the largest value the counter cannot record the join, so the join is refused before the
  // list is touched.
  EXPECT_EQ(Add("TS3", "127.0.0.13"), "NOK");
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2"}));
  EXPECT_EQ(Read("SL_FLAG.CNF"), largest);
  EXPECT_THAT(LogLines(),
              ::testing::Contains("ADDSVR refused - TS3: the configuration version in SL_FLAG.CNF "
                                  "is at its largest and cannot be raised"));
  // A server already listed needs no announcement; one below the largest still joins.
  EXPECT_EQ(Add("ts2", "127.0.0.11"), "OK");
  EXPECT_EQ(Read("SL_FLAG.CNF"), largest);
  Write("SL_FLAG.CNF", {"18446744073709551614", "kept"});
  // One below the largest still joins and raises the counter to the largest.
  EXPECT_EQ(Add("TS4", "127.0.0.11"), "OK");
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS4"}));
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"18446744073709551615", "kept"}));
}

// Runs SQL on the store's database file beside the store unit, to lay out what the unit
// itself never writes.
bool RawExec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // Opens only an existing file, read-write. The handle is closed on every path, whether open or
  // exec failed.
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

TEST_F(FarmListTest, AListThatCannotBeWrittenAnswersNokAndStaysWhole) {
  // A store over its 256 files: every file it rewrites fails, and the write leaves the old one.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 256; ++i)
    sql += "CREATE TABLE \"FILE-F" + std::to_string(i) + ".TXT\" (Line TEXT);";
  ASSERT_TRUE(RawExec(store_, sql + "COMMIT"));
  // Both commands fail to rewrite the list. The refusal is logged, and the list and counter stay
  // as they were.
  EXPECT_EQ(Add("TS3", "127.0.0.13"), "NOK");
  EXPECT_EQ(Del("TS2", "127.0.0.11"), "NOK");
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2"}));
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"7", "kept"}));
  EXPECT_THAT(LogLines(), ::testing::Contains("Cannot write BRAX_SVR.TXT"));
}

TEST_F(FarmListTest, ACounterThatCannotBeRewrittenAnswersNok) {
  // A counter table the store cannot read back, so it cannot rewrite it either.
  ASSERT_TRUE(RawExec(store_,
                      "DROP TABLE \"FILE-SL_FLAG.CNF\"; "
                      "CREATE TABLE \"FILE-SL_FLAG.CNF\" (Other TEXT)"));
  // The list is written before the counter. Failing on the counter answers NOK but does not undo
  // the list change.
  EXPECT_EQ(Add("TS3", "127.0.0.13"), "NOK");
  // The list change stands; the synchronisation service carries it once the counter moves.
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3"}));
  EXPECT_EQ(ContainerFileExists(store_, "SL_FLAG.CNF"), StoreStatus::kOk);
  EXPECT_THAT(LogLines(), ::testing::Contains("Cannot write SL_FLAG.CNF"));
}

// Accepts only one user, domain and password. It records each call as "user|domain|password" and,
// when clock is set, the time of the call.
class FakeVerifier final : public LogonVerifier {
 public:
  bool IsLogonValid(const std::string& user, const std::string& domain,
                    std::string password) override {
    ++calls;
    seen.push_back(user + "|" + domain + "|" + password);
    if (clock != nullptr) at.push_back(clock->Now());
    return user == "alice" && domain == "FARM" && password == "s3cret-pw";
  }
  int calls = 0;
  std::vector<std::string> seen;
  // When set, the time of every check.
  const platform::Clock* clock = nullptr;
  std::vector<platform::Clock::TimePoint> at;
};

// Holds every check until the test lets them go, and fails them all.
class HeldVerifier final : public LogonVerifier {
 public:
  bool IsLogonValid(const std::string&, const std::string&, std::string) override {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
    return false;
  }
  int inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool released_ = false;
};

// A cap of 16 running checks is high enough that only tests with their own throttle meet it.
class LogonCheckTest : public FarmFixture {
 protected:
  LogonCheckTest() : throttle_(clock_, {.max_running = 16}) {
    farm_.logons = &verifier_;
    farm_.throttle = &throttle_;
  }
  std::string Check(const std::string& plain, const std::string& from = "127.0.0.21") {
    ctx_.peer_address = from;
    // Preset to "stale" so that a VerifyUser that leaves the reply unset fails the comparison.
    std::string reply = "stale";
    // Scrambled with the default key, the one used while the registry sets no FarmLogonKey.
    VerifyUser(ctx_, Scramble(kDefaultFarmLogonKey, plain), reply);
    return reply;
  }

  // Sends `checks` logon checks at once, check i from the address and with the plain payload that
  // `guess(i)` gives, to a verifier that holds every check it gets. True when `running` of them
  // reach the check and all the others are answered while those still run; every reply is "0".
  template <typename Guess>
  bool SendAtOnce(int checks, int running, Guess guess) {
    HeldVerifier held;
    farm_.logons = &held;
    std::vector<std::string> replies(checks);
    // Counts threads whose VerifyUser has returned, as opposed to those still held in the
    // verifier.
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < checks; ++i) {
      threads.emplace_back([&, i] {
        CommandContext ctx = ctx_;
        auto [address, plain] = guess(i);
        ctx.peer_address = address;
        VerifyUser(ctx, Scramble(kDefaultFarmLogonKey, plain), replies[i]);
        ++answered;
      });
    }
    bool settled = kavu::testing::WaitUntil(
        [&] { return held.inside() == running && answered == checks - running; },
        std::chrono::seconds(5));
    // Read before Release, so the failure message shows the state the wait ended in.
    int inside = held.inside();
    held.Release();
    for (std::thread& t : threads) t.join();
    // Restores the fixture verifier, because held is destroyed on return.
    farm_.logons = &verifier_;
    EXPECT_TRUE(settled) << inside << " checks running, " << answered << " answered";
    EXPECT_EQ(held.inside(), running);
    for (const std::string& reply : replies) EXPECT_EQ(reply, "0");
    return settled && held.inside() == running;
  }

  kavu::testing::FakeClock clock_;
  LogonThrottle throttle_;
  FakeVerifier verifier_;
};

TEST_F(LogonCheckTest, AnswersOneOnlyForValidCredentials) {
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|"), "1");
  EXPECT_EQ(Check("alice|FARM|wrong|"), "0");
  // The payload is split on '|'. Without a final '|' the password reads as empty. With no '|' at
  // all, the user and domain are empty as well.
  EXPECT_EQ(Check("alice|FARM|s3cret-pw"), "0");  // no final "|": empty password
  EXPECT_EQ(verifier_.seen.back(), "alice|FARM|");
  EXPECT_EQ(Check("alice"), "0");  // no "|" at all: every field empty
  EXPECT_EQ(verifier_.seen.back(), "||");

  ctx_.peer_address = "127.0.0.22";
  std::string reply;
  // A payload that does not unscramble is answered "0".
  VerifyUser(ctx_, "not a scrambled payload", reply);
  EXPECT_EQ(reply, "0");
}

TEST_F(LogonCheckTest, UsesTheFarmLogonKeySetting) {
  registry_.CreateKey(platform::Hive::kLocalMachine, platform::kLocalParamsKey);
  // A FarmLogonKey value replaces the default key, so payloads scrambled with the default no
  // longer verify.
  registry_.SetValue(platform::Hive::kLocalMachine, platform::kLocalParamsKey, "FarmLogonKey",
                     platform::RegValue::Sz("OTHERKEY"));
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|"), "0");
  ctx_.peer_address = "127.0.0.21";
  std::string reply;
  VerifyUser(ctx_, Scramble("OTHERKEY", "alice|FARM|s3cret-pw|"), reply);
  EXPECT_EQ(reply, "1");
}

TEST_F(LogonCheckTest, NeverLogsThePasswordOrThePayload) {
  ctx_.peer_address = "127.0.0.21";
  std::string payload = Scramble(kDefaultFarmLogonKey, "alice|FARM|s3cret-pw|");
  std::string reply;
  VerifyUser(ctx_, payload, reply);
  std::string log = LogText();
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find(payload.substr(0, 12)), std::string::npos);
  // The password is masked and the payload never appears. These five lines are the whole log of
  // one check.
  EXPECT_THAT(LogLines(),
              ::testing::ElementsAre("VERIFY_USER entered", "User   = alice", "Domain = FARM",
                                     "Passwd = ********", "VERIFY_USER returns 1"));
}

TEST_F(LogonCheckTest, ThrottlesAnAddressAfterFiveFailuresInFiveMinutes) {
  // Each guess for another account, so that only the address limit counts.
  int n = 0;
  // Each guess uses a new user name, so only the address limit applies.
  auto guess = [&] { return Check("user" + std::to_string(n++) + "|FARM|guess|"); };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(guess(), "0");
  clock_.Advance(std::chrono::minutes(6));  // the first four are out of the window
  for (int i = 0; i < 4; ++i) EXPECT_EQ(guess(), "0");
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|"), "1");  // four failures in the window: still checked
  EXPECT_EQ(guess(), "0");                         // the fifth
  int calls = verifier_.calls;
  // The fifth failure inside five minutes blocks 127.0.0.21. Even valid credentials are refused
  // there without calling the verifier.
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|"), "0");  // refused without a check
  EXPECT_EQ(verifier_.calls, calls);
  EXPECT_THAT(LogLines(),
              ::testing::Contains("VERIFY_USER refused - too many failed checks from 127.0.0.21"));
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|", "127.0.0.22"), "1");  // another address
  clock_.Advance(std::chrono::minutes(5));
  // Five minutes after the fifth failure, the address is checked again.
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|"), "1");
}

TEST_F(LogonCheckTest, GuessesSpreadOverFortyAddressesAreSpacedAndTheUserStillLogsOn) {
  using namespace std::chrono_literals;
  verifier_.clock = &clock_;
  for (int guess = 0; guess < 60; ++guess) {
    // 60 guesses cycle over 40 addresses, so no address fails more than twice. Only the limit on
    // alice's account acts.
    std::string from = "127.0.1." + std::to_string(1 + guess % 40);
    EXPECT_EQ(Check("alice|FARM|guess" + std::to_string(guess) + "|", from), "0");
  }
  // Five at once, then one every 10 s: every guess is checked, none sooner.
  ASSERT_EQ(verifier_.at.size(), 60u);
  for (size_t i = 5; i < verifier_.at.size(); ++i) {
    // After five checks the account is spaced 10 s per check. The fake clock jumps ahead, so the
    // test does not actually wait.
    EXPECT_GE(verifier_.at[i] - verifier_.at[i - 1], 10s) << i;
  }
  // The user, from an address of their own: checked at the next turn.
  const auto asked = clock_.Now();
  // From an unused address, the real user is checked within one spacing step, not refused.
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|", "127.0.2.1"), "1");
  EXPECT_LE(verifier_.at.back() - asked, 10s);
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("refused"), std::string::npos);
  // Another account is not spaced.
  EXPECT_EQ(Check("bob|FARM|x|", "127.0.2.1"), "0");
  // bob has no failures, so his check runs at once.
  EXPECT_EQ(verifier_.at.back(), clock_.Now());
  EXPECT_LT(verifier_.at.back() - verifier_.at[verifier_.at.size() - 2], 10s);
}

TEST_F(LogonCheckTest, TheAccountLimitCountsEverySpellingOfThisMachine) {
  using namespace std::chrono_literals;
  verifier_.clock = &clock_;
  // All four spellings, empty, ".", TS1 and ts1, name this machine (own_server_name is TS1), so
  // all five failures count against one alice.
  const char* domains[] = {"", ".", "TS1", "ts1", ""};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Check("alice|" + std::string(domains[i]) + "|guess|", "127.0.4." + std::to_string(i)),
              "0");
  }
  EXPECT_EQ(Check("alice|.|guess|", "127.0.4.9"), "0");
  ASSERT_EQ(verifier_.calls, 6);
  // The sixth check for that alice waits exactly 10 s after the fifth.
  EXPECT_EQ(verifier_.at[5] - verifier_.at[4], 10s);
  // Another domain's alice is another account.
  EXPECT_EQ(Check("alice|OTHER|guess|", "127.0.4.9"), "0");
  // alice of OTHER is a separate account, so her check is not delayed.
  EXPECT_EQ(verifier_.at[6], verifier_.at[5]);
}

TEST_F(LogonCheckTest, GuessesSentAtOnceGetNoMoreChecks) {
  // Five reach the check; the others are answered while those five still run.
  EXPECT_TRUE(SendAtOnce(8, 5, [](int) {
    return std::pair<std::string, std::string>("127.0.0.21", "alice|FARM|guess|");
  }));
  // The five failures block the address.
  int calls = verifier_.calls;
  // The five held checks all failed, so the address is now blocked for any account.
  EXPECT_EQ(Check("bob|FARM|x|", "127.0.0.21"), "0");
  EXPECT_EQ(verifier_.calls, calls);
}

TEST_F(LogonCheckTest, ChecksOverTheCapWaitForAPlace) {
  // Uses the system clock so that waiting checks really wait. A cap of 2 lets two run and queues
  // three.
  LogonThrottle capped(platform::SystemClock::Instance(), {.max_running = 2});
  farm_.throttle = &capped;
  HeldVerifier held;
  farm_.logons = &held;
  // Each from its own address for its own account: only the cap holds them.
  std::vector<std::string> replies(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      CommandContext ctx = ctx_;
      ctx.peer_address = "127.0.3." + std::to_string(i + 1);
      VerifyUser(ctx, Scramble(kDefaultFarmLogonKey, "user" + std::to_string(i) + "|FARM|x|"),
                 replies[i]);
    });
  }
  bool held_three = kavu::testing::WaitUntil(
      [&] { return held.inside() == 2 && capped.waiting() == 3; }, std::chrono::seconds(5));
  held.Release();
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(held_three) << held.inside() << " inside, " << capped.waiting() << " waiting";
  // The three that waited were checked once places came free.
  EXPECT_EQ(held.inside(), 5);
  for (const std::string& reply : replies) EXPECT_EQ(reply, "0");
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("refused"), std::string::npos);
}

TEST_F(LogonCheckTest, ACheckRefusedAsBusyIsLoggedSoAndIsNoFailure) {
  // One failure blocks an address: a busy refusal counted as one would block the second.
  LogonThrottle capped(clock_, {.max_failures = 1, .max_running = 1});
  farm_.throttle = &capped;
  HeldVerifier held;
  farm_.logons = &held;
  std::string first;
  std::thread running([&] {
    CommandContext ctx = ctx_;
    ctx.peer_address = "127.0.3.1";
    VerifyUser(ctx, Scramble(kDefaultFarmLogonKey, "bob|FARM|x|"), first);
  });
  ASSERT_TRUE(
      kavu::testing::WaitUntil([&] { return held.inside() == 1; }, std::chrono::seconds(5)));
  // The fake clock runs through the 10 s at once.
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|", "127.0.3.2"), "0");
  EXPECT_EQ(held.inside(), 1);
  held.Release();
  running.join();
  EXPECT_THAT(LogLines(),
              ::testing::Contains("VERIFY_USER refused - busy - 1 checks ran throughout 10 s"));
  farm_.logons = &verifier_;
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|", "127.0.3.2"), "1");
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|", "127.0.3.1"), "0");  // its failure counted
}

}  // namespace
}  // namespace kavu::loadbalancer
