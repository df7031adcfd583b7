#include "relay/key_pool.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <atomic>
#include <set>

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

}  // namespace
}  // namespace kavu::relay
