#include "loadbalancer/store_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "shared/db_file_container.h"
#include "tests/support/store_faults.h"
#include "tests/support/temp_machine.h"

namespace kavu::loadbalancer {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class StoreCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateContainer(store_), StoreStatus::kOk); }
  // Lets the store settle so that what is read next may be kept.
  void Settle() { std::this_thread::sleep_for(80ms); }
  std::optional<Lines> Read(std::string_view name) {
    Lines lines;
    if (cache_.Read(store_, name, &lines) != StoreStatus::kOk) return std::nullopt;
    return lines;
  }

  kavu::testing::TempDir dir_;
  std::string store_ = (dir_.path() / "kavu.tdb").string();
  StoreCache cache_{50ms};
};

TEST_F(StoreCacheTest, KeepsReadsOfASettledStoreUntilItChanges) {
  ASSERT_EQ(WriteContainerFile(store_, "BRAX_SVR.TXT", {"TS1"}), StoreStatus::kOk);
  Settle();
  EXPECT_EQ(Read("BRAX_SVR.TXT"), Lines{"TS1"});
  EXPECT_EQ(Read("brax_svr.txt"), Lines{"TS1"});
  EXPECT_EQ(Read("NONE.TXT"), std::nullopt);
  EXPECT_EQ(Read("none.txt"), std::nullopt);
  EXPECT_EQ(cache_.store_reads(), 2u);

  // Another writer replaces the file with one of the same size: seen by the very next read.
  ASSERT_EQ(ReplaceContainerFile(store_, "BRAX_SVR.TXT", {"TS2"}), StoreStatus::kOk);
  EXPECT_EQ(Read("BRAX_SVR.TXT"), Lines{"TS2"});
  ASSERT_EQ(WriteContainerFile(store_, "NONE.TXT", {"now"}), StoreStatus::kOk);
  EXPECT_EQ(Read("NONE.TXT"), Lines{"now"});
  ASSERT_EQ(DeleteContainerFile(store_, "NONE.TXT"), StoreStatus::kOk);
  EXPECT_EQ(Read("NONE.TXT"), std::nullopt);
}

TEST_F(StoreCacheTest, AStoreJustWrittenIsReadEveryTime) {
  ASSERT_EQ(WriteContainerFile(store_, "SL_FLAG.CNF", {"1"}), StoreStatus::kOk);
  EXPECT_EQ(Read("SL_FLAG.CNF"), Lines{"1"});
  EXPECT_EQ(Read("SL_FLAG.CNF"), Lines{"1"});
  EXPECT_EQ(cache_.store_reads(), 2u);
}

TEST_F(StoreCacheTest, NamesFromTheNetworkCannotGrowItWithoutBound) {
  StoreCache cache(50ms, 16);
  ASSERT_EQ(WriteContainerFile(store_, "BRAX_SVR.TXT", {"TS1"}), StoreStatus::kOk);
  Settle();
  Lines lines;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(cache.Read(store_, "NONE" + std::to_string(i) + ".TXT", &lines),
              StoreStatus::kMissing);
    EXPECT_LE(cache.kept(), 16u);
  }
  ASSERT_EQ(cache.Read(store_, "BRAX_SVR.TXT", &lines), StoreStatus::kOk);
  EXPECT_EQ(lines, Lines{"TS1"});
  // What is kept still answers without the store.
  size_t reads = cache.store_reads();
  ASSERT_EQ(cache.Read(store_, "BRAX_SVR.TXT", &lines), StoreStatus::kOk);
  EXPECT_EQ(lines, Lines{"TS1"});
  EXPECT_EQ(cache.store_reads(), reads);
}

TEST_F(StoreCacheTest, MissingStoreIsNeverKept) {
  StoreCache cache(0ms);
  Lines lines{"stale"};
  std::string none = (dir_.path() / "none.tdb").string();
  EXPECT_EQ(cache.Read(none, "A.TXT", &lines), StoreStatus::kNoStore);
  EXPECT_TRUE(lines.empty());
  ASSERT_EQ(CreateContainer(none), StoreStatus::kOk);
  ASSERT_EQ(WriteContainerFile(none, "A.TXT", {"a"}), StoreStatus::kOk);
  EXPECT_EQ(cache.Read(none, "A.TXT", &lines), StoreStatus::kOk);
  EXPECT_EQ(lines, Lines{"a"});
}

// A read that found the store busy is no answer about the file: once the store is free, the
// file is read again, although the store's file did not change.
TEST_F(StoreCacheTest, AStoreThatCannotBeReadIsNeverKept) {
  ASSERT_EQ(WriteContainerFile(store_, "A.TXT", {"a"}), StoreStatus::kOk);
  Settle();
  SetContainerBusyTimeout(200ms);
  {
    kavu::testing::StoreLocker lock(store_, 30s);
    ASSERT_TRUE(lock.held());
    Lines lines = {"stale"};
    EXPECT_EQ(cache_.Read(store_, "A.TXT", &lines), StoreStatus::kBusy);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(lock.Release());
  }
  SetContainerBusyTimeout(10s);
  Settle();
  EXPECT_EQ(Read("A.TXT"), Lines{"a"});
  EXPECT_EQ(Read("A.TXT"), Lines{"a"});
}

}  // namespace
}  // namespace kavu::loadbalancer
