// Farm logon checks under floods, against a real dronel: the account's user logs on, and a
// guesser gets checks only at the account's pace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/account_store.h"
#include "shared/farm_key.h"
#include "shared/mycrypt.h"
#include "tests/farm/emulated_farm.h"

namespace kavu::farm_testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class LogonFloodTest : public ::testing::Test {
 protected:
  LogonFloodTest() : farm_(1) {}
  ~LogonFloodTest() override { StopFlood(); }

  void SetUp() override {
    std::ofstream(farm_.Machine(1).VelmgateDirectory() / "DRONEL.LOG").close();
    platform::AccountStore accounts(farm_.Machine(1), 1000);
    std::string error;
    ASSERT_TRUE(accounts.AddUser("alice", "Wonder-1", &error)) << error;
    ASSERT_TRUE(farm_.StartDronel(1));
  }

  std::string Doapp(const std::string& plain, const std::string& from,
                    std::chrono::milliseconds timeout) {
    return farm_.Ask(1, "DOAPP" + Scramble(kDefaultFarmLogonKey, plain), from, timeout).text;
  }

  // Forty addresses, each asking again shortly after its answer, or after giving up on it.
  template <typename Plain>
  void StartFlood(Plain plain, std::chrono::milliseconds timeout) {
    for (int a = 0; a < 40; ++a) {
      flood_.emplace_back([this, a, plain, timeout] {
        const std::string from = farm_.Address(100 + a);
        for (int n = 0; !stop_; ++n) {
          Doapp(plain(a, n), from, timeout);
          std::this_thread::sleep_for(50ms);
        }
      });
    }
  }
  void StopFlood() {
    stop_ = true;
    for (std::thread& t : flood_) t.join();
    flood_.clear();
  }

  // From dronel's log: the logon checks asked for, and those it ran (every answer but the
  // refusals).
  struct Checks {
    int asked = 0;
    int run = 0;
  };
  Checks Logged() {
    std::ifstream in(farm_.Machine(1).VelmgateDirectory() / "DRONEL.LOG");
    Checks c;
    for (std::string line; std::getline(in, line);) {
      if (line.find("VERIFY_USER entered") != std::string::npos) ++c.asked;
      if (line.find("VERIFY_USER returns") != std::string::npos) ++c.run;
      if (line.find("VERIFY_USER refused") != std::string::npos) --c.run;
    }
    return c;
  }

  EmulatedFarm farm_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> flood_;
};

TEST_F(LogonFloodTest, TheUserLogsOnWhileFortyAddressesGuessTheirPassword) {
  const auto start = Steady::now();
  StartFlood(
      [](int a, int n) {
        return "alice|TS1|guess-" + std::to_string(a) + "-" + std::to_string(n) + "|";
      },
      2s);
  // The flood has had the five checks that go at once, and every address has asked again and
  // again: the account is spaced.
  ASSERT_TRUE(testing::WaitUntil([&] { return Logged().run >= 5 && Logged().asked >= 200; }, 30s));
  const auto asked = Steady::now();
  EXPECT_EQ(Doapp("alice|TS1|Wonder-1|", farm_.Address(21), 30s), "1");
  const auto took = Steady::now() - asked;
  StopFlood();
  const auto flooded = Steady::now() - start;
  EXPECT_LT(took, 25s);
  // Five at once, then one per 10 s (the user's among them).
  const int most = 5 + 1 + static_cast<int>(flooded / 10s);
  EXPECT_LE(Logged().run, most) << "in " << std::chrono::duration<double>(flooded).count() << " s";
}

TEST_F(LogonFloodTest, TheUserLogsOnDuringAFloodOfMadeUpAccounts) {
  // A name that does not exist costs a whole key derivation all the same.
  StartFlood(
      [](int a, int n) {
        return "nobody" + std::to_string(a) + "x" + std::to_string(n) + "|TS1|guess|";
      },
      10s);
  ASSERT_TRUE(testing::WaitUntil([&] { return Logged().run >= 8; }, 20s));
  const auto asked = Steady::now();
  EXPECT_EQ(Doapp("alice|TS1|Wonder-1|", farm_.Address(21), 30s), "1");
  const auto took = Steady::now() - asked;
  StopFlood();
  EXPECT_LT(took, 15s);
}

}  // namespace
}  // namespace kavu::farm_testing
