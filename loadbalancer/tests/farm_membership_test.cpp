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

#include "loadbalancer/logon_throttle.h"
#include "loadbalancer/tests/farm_fixture.h"
#include "shared/mycrypt.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"

namespace kavu::loadbalancer {
namespace {

using testing::FarmFixture;
using Lines = std::vector<std::string>;

class FarmListTest : public FarmFixture {
 protected:
  FarmListTest() {
    Write("BRAX_SVR.TXT", {"TS1", "TS2"});
    Write("SL_FLAG.CNF", {"7", "kept"});
  }
  std::string Add(const std::string& name, const std::string& from) {
    ctx_.peer_address = from;
    std::string reply;
    AddServer(ctx_, name, reply);
    return reply;
  }
  std::string Del(const std::string& name, const std::string& from) {
    ctx_.peer_address = from;
    std::string reply;
    DelServer(ctx_, name, reply);
    return reply;
  }
};

TEST_F(FarmListTest, AddServerJoinsANewServerOnce) {
  EXPECT_EQ(Add("TS3", "127.0.0.13"), "OK");  // sent by TS3 itself
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3"}));
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"8", "kept"}));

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
  EXPECT_THAT(LogLines(), ::testing::Contains("ADDSVR refused - TS3 is not the sender 127.0.0.14"));
}

TEST_F(FarmListTest, DelServerRemovesOnlyForThisMachineOrAFarmServer) {
  Write("BRAX_SVR.TXT", {"TS1", "TS2", "TS3"});
  EXPECT_EQ(Del("TS3", "127.0.0.14"), "NOK");  // TS4 is not in the farm
  EXPECT_EQ(Read("BRAX_SVR.TXT").size(), 3u);

  EXPECT_EQ(Del("NOSUCH", "127.0.0.11"), "OK");
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"7", "kept"}));

  EXPECT_EQ(Del("ts3", "127.0.0.12"), "OK");  // asked by TS2, a farm server
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2"}));
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"8", "kept"}));
}

TEST_F(FarmListTest, ListCommandsArrivingTogetherLoseNothing) {
  ctx_.peer_address = "127.0.0.11";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      std::string reply;
      AddServer(ctx_, "NEW" + std::to_string(i), reply);
      EXPECT_EQ(reply, "OK");
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Read("BRAX_SVR.TXT").size(), 10u);
  EXPECT_EQ(Read("SL_FLAG.CNF"), (Lines{"15", "kept"}));
}

TEST_F(FarmListTest, WithoutAListNothingIsCreated) {
  DeleteContainerFile(store_, "BRAX_SVR.TXT");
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
  int n = 3;
  for (const Case& c : cases) {
    DeleteContainerFile(store_, "SL_FLAG.CNF");
    if (c.exists) Write("SL_FLAG.CNF", c.counter);
    std::string name = "TS" + std::to_string(n++);
    EXPECT_EQ(Add(name, "127.0.0.11"), "OK") << c.what;
    EXPECT_EQ(Read("BRAX_SVR.TXT").back(), name) << c.what;
    EXPECT_EQ(ContainerFileExists(store_, "SL_FLAG.CNF") == StoreStatus::kOk, c.exists) << c.what;
    EXPECT_EQ(Read("SL_FLAG.CNF"), c.counter) << c.what;
  }
}

// Runs SQL on the store's database file beside the store unit, to lay out what the unit
// itself never writes.
bool RawExec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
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
  EXPECT_EQ(Add("TS3", "127.0.0.13"), "NOK");
  // The list change stands; the synchronisation service carries it once the counter moves.
  EXPECT_EQ(Read("BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3"}));
  EXPECT_EQ(ContainerFileExists(store_, "SL_FLAG.CNF"), StoreStatus::kOk);
  EXPECT_THAT(LogLines(), ::testing::Contains("Cannot write SL_FLAG.CNF"));
}

class FakeVerifier final : public LogonVerifier {
 public:
  bool IsLogonValid(const std::string& user, const std::string& domain,
                    std::string password) override {
    ++calls;
    seen.push_back(user + "|" + domain + "|" + password);
    return user == "alice" && domain == "FARM" && password == "s3cret-pw";
  }
  int calls = 0;
  std::vector<std::string> seen;
};

class LogonCheckTest : public FarmFixture {
 protected:
  LogonCheckTest() : throttle_(clock_) {
    farm_.logons = &verifier_;
    farm_.throttle = &throttle_;
  }
  std::string Check(const std::string& plain, const std::string& from = "127.0.0.21") {
    ctx_.peer_address = from;
    std::string reply = "stale";
    VerifyUser(ctx_, Scramble(kDefaultFarmLogonKey, plain), reply);
    return reply;
  }

  kavu::testing::FakeClock clock_;
  LogonThrottle throttle_;
  FakeVerifier verifier_;
};

TEST_F(LogonCheckTest, AnswersOneOnlyForValidCredentials) {
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|"), "1");
  EXPECT_EQ(Check("alice|FARM|wrong|"), "0");
  EXPECT_EQ(Check("alice|FARM|s3cret-pw"), "0");  // no final "|": empty password
  EXPECT_EQ(verifier_.seen.back(), "alice|FARM|");
  EXPECT_EQ(Check("alice"), "0");  // no "|" at all: every field empty
  EXPECT_EQ(verifier_.seen.back(), "||");

  ctx_.peer_address = "127.0.0.22";
  std::string reply;
  VerifyUser(ctx_, "not a scrambled payload", reply);
  EXPECT_EQ(reply, "0");
}

TEST_F(LogonCheckTest, UsesTheFarmLogonKeySetting) {
  registry_.CreateKey(platform::Hive::kLocalMachine, platform::kLocalParamsKey);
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
  EXPECT_THAT(LogLines(),
              ::testing::ElementsAre("VERIFY_USER entered", "User   = alice", "Domain = FARM",
                                     "Passwd = ********", "VERIFY_USER returns 1"));
}

TEST_F(LogonCheckTest, ThrottlesAnAddressAfterFiveFailuresInFiveMinutes) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Check("alice|FARM|guess|"), "0");
  clock_.Advance(std::chrono::minutes(6));  // the first four are out of the window
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Check("alice|FARM|guess|"), "0");
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|"), "1");  // four failures in the window: still checked
  EXPECT_EQ(Check("alice|FARM|guess|"), "0");      // the fifth
  int calls = verifier_.calls;
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|"), "0");  // refused without a check
  EXPECT_EQ(verifier_.calls, calls);
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|", "127.0.0.22"), "1");  // another address
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_EQ(Check("alice|FARM|s3cret-pw|"), "1");
}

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

TEST_F(LogonCheckTest, GuessesSentAtOnceGetNoMoreChecks) {
  HeldVerifier held;
  farm_.logons = &held;
  ctx_.peer_address = "127.0.0.21";
  const std::string payload = Scramble(kDefaultFarmLogonKey, "alice|FARM|guess|");
  constexpr int kGuesses = 8;
  std::vector<std::string> replies(kGuesses);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i) {
    threads.emplace_back([&, i] {
      VerifyUser(ctx_, payload, replies[i]);
      ++answered;
    });
  }
  // Five reach the check; the others are answered while those five still run.
  bool settled = kavu::testing::WaitUntil(
      [&] { return held.inside() == 5 && answered == kGuesses - 5; }, std::chrono::seconds(5));
  int inside = held.inside();
  held.Release();
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(settled) << inside << " checks running, " << answered << " answered";
  EXPECT_EQ(held.inside(), 5);
  for (const std::string& reply : replies) EXPECT_EQ(reply, "0");
  // The five failures block the address.
  std::string reply;
  VerifyUser(ctx_, payload, reply);
  EXPECT_EQ(held.inside(), 5);
}

}  // namespace
}  // namespace kavu::loadbalancer
