#include "relay/key_pool.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "relay/tests/gated_key_maker.h"
#include "tests/support/child_process.h"

namespace kavu::relay {
namespace {

using namespace std::chrono_literals;

// EC keys stand in for the RSA ones: the pool does not care, and they are quick to make.
UniqueKey QuickKey() { return UniqueKey(EVP_EC_gen("P-256")); }

TEST(KeyPoolTest, FillsAheadHandsEachKeyOutOnceAndRefills) {
  std::atomic<int> made = 0;
  KeyPool pool(3, [&] {
    ++made;
    return QuickKey();
  });
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return pool.ready() == 3; }, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(made.load(), 3) << "the pool stops at its size";

  std::set<EVP_PKEY*> seen;
  std::vector<UniqueKey> taken;
  for (int i = 0; i < 10; ++i) {
    UniqueKey key = pool.Take();
    ASSERT_TRUE(key);
    for (const UniqueKey& other : taken) EXPECT_NE(EVP_PKEY_eq(key.get(), other.get()), 1);
    EXPECT_TRUE(seen.insert(key.get()).second);
    taken.push_back(std::move(key));
  }
  EXPECT_TRUE(kavu::testing::WaitUntil([&] { return pool.ready() == 3; }, 5s));
}

TEST(KeyPoolTest, SizeZeroMakesEveryKeyOnTheCallersThread) {
  std::atomic<int> made = 0;
  std::thread::id maker;
  KeyPool pool(0, [&] {
    ++made;
    maker = std::this_thread::get_id();
    return QuickKey();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(made.load(), 0);
  EXPECT_TRUE(pool.Take());
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(maker, std::this_thread::get_id());
  EXPECT_EQ(pool.ready(), 0u);
}

TEST(KeyPoolTest, FailingGeneratorIsRetriedAtItsPaceAndTakeGivesNoKey) {
  std::atomic<int> calls = 0;
  {
    KeyPool pool(
        2,
        [&] {
          ++calls;
          return UniqueKey();
        },
        100ms);
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(pool.Take());
  }
  // About three background tries in 250 ms and the one Take; a pool that spun would have
  // made thousands.
  EXPECT_GE(calls.load(), 2);
  EXPECT_LE(calls.load(), 6);
}

// A generator that makes a key only when let.
struct Gated : testing::GatedKeyMaker {
  Gated() : GatedKeyMaker(QuickKey) {}
};

TEST(KeyPoolTest, ServesLowerRanksFirstAndKeepsTheReserveForRankZero) {
  Gated gated;
  gated.Allow(1);
  KeyPool pool(4, [&] { return gated.Make(); });
  struct Opener {
    Gated& g;
    ~Opener() { g.Open(); }
  } opener{gated};
  ASSERT_EQ(pool.reserve(), 1u);
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return pool.ready() == 1; }, 5s));

  std::mutex mutex;
  std::vector<std::string> served;
  auto take = [&](size_t rank, std::string name) {
    return std::thread([&, rank, name] {
      UniqueKey key = pool.Take(rank, KeyPool::Clock::now() + 60s, nullptr);
      std::lock_guard lock(mutex);
      served.push_back(name + (key ? "" : " without a key"));
    });
  };
  auto served_now = [&] {
    std::lock_guard lock(mutex);
    return served;
  };
  std::thread busiest = take(3, "rank 3");
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return pool.waiting() == 1; }, 5s));
  std::thread busy = take(1, "rank 1");
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return pool.waiting() == 2; }, 5s));
  EXPECT_TRUE(served_now().empty()) << "the one key ready is the reserve";

  // The quiet one came last and is served at once, from the reserve.
  std::thread quiet = take(0, "rank 0");
  quiet.join();
  EXPECT_EQ(served_now(), std::vector<std::string>{"rank 0"});
  EXPECT_EQ(pool.ready(), 0u);

  // The next key made fills the reserve again; the one after goes to the lower rank.
  gated.Allow(1);
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return pool.ready() == 1; }, 5s));
  EXPECT_EQ(pool.waiting(), 2u);
  gated.Allow(1);
  busy.join();
  EXPECT_EQ(served_now(), (std::vector<std::string>{"rank 0", "rank 1"}));
  gated.Allow(1);
  busiest.join();
  EXPECT_EQ(served_now(), (std::vector<std::string>{"rank 0", "rank 1", "rank 3"}));
}

// However many connections want a key, the relay makes no more than its makers at once, with
// keys made ahead or on the callers' threads.
TEST(KeyPoolTest, MakesNoMoreKeysAtOnceThanItsMakers) {
  for (size_t size : {size_t{0}, size_t{8}}) {
    Gated gated;
    std::vector<std::thread> takers;
    std::atomic<int> got = 0;
    {
      KeyPool pool(
          size, [&] { return gated.Make(); }, 1s, /*makers=*/2);
      for (int i = 0; i < 6; ++i) {
        takers.emplace_back([&] {
          if (pool.Take()) ++got;
        });
      }
      ASSERT_TRUE(kavu::testing::WaitUntil([&] { return gated.making() == 2; }, 5s)) << size;
      ASSERT_TRUE(kavu::testing::WaitUntil([&] { return pool.waiting() >= 4; }, 5s)) << size;
      EXPECT_EQ(gated.making(), 2) << size;
      gated.Open();
      for (std::thread& t : takers) t.join();
    }
    EXPECT_EQ(got.load(), 6) << size;
    EXPECT_EQ(gated.most(), 2) << size;
  }
}

TEST(KeyPoolTest, AWaiterGivesUpAtItsDeadlineOrWhenTold) {
  Gated gated;
  KeyPool pool(2, [&] { return gated.Make(); });
  struct Opener {
    Gated& g;
    ~Opener() { g.Open(); }
  } opener{gated};
  EXPECT_FALSE(pool.Take(0, KeyPool::Clock::now() + 50ms, nullptr));
  std::atomic<bool> gone = false;
  std::thread waiter([&] {
    EXPECT_FALSE(pool.Take(0, KeyPool::Clock::now() + 60s, [&] { return gone.load(); }));
  });
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return pool.waiting() == 1; }, 5s));
  gone = true;
  pool.Wake();
  waiter.join();
  EXPECT_EQ(pool.waiting(), 0u);
}

}  // namespace
}  // namespace kavu::relay
