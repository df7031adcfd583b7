#include "loadbalancer/store_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "shared/db_file_container.h"
#include "tests/support/temp_machine.h"

namespace kavu::loadbalancer {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class StoreCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CreateContainer(store_)); }
  // Lets the store settle so that what is read next may be kept.
  void Settle() { std::this_thread::sleep_for(80ms); }
  std::optional<Lines> Read(std::string_view name) {
    Lines lines;
    if (!cache_.Read(store_, name, &lines)) return std::nullopt;
    return lines;
  }

  kavu::testing::TempDir dir_;
  std::string store_ = (dir_.path() / "kavu.tdb").string();
  StoreCache cache_{50ms};
};

TEST_F(StoreCacheTest, KeepsReadsOfASettledStoreUntilItChanges) {
  ASSERT_TRUE(WriteContainerFile(store_, "BRAX_SVR.TXT", {"TS1"}));
  Settle();
  EXPECT_EQ(Read("BRAX_SVR.TXT"), Lines{"TS1"});
  EXPECT_EQ(Read("brax_svr.txt"), Lines{"TS1"});
  EXPECT_EQ(Read("NONE.TXT"), std::nullopt);
  EXPECT_EQ(Read("none.txt"), std::nullopt);
  EXPECT_EQ(cache_.store_reads(), 2u);

  // Another writer replaces the file with one of the same size: seen by the very next read.
  ASSERT_TRUE(ReplaceContainerFile(store_, "BRAX_SVR.TXT", {"TS2"}));
  EXPECT_EQ(Read("BRAX_SVR.TXT"), Lines{"TS2"});
  ASSERT_TRUE(WriteContainerFile(store_, "NONE.TXT", {"now"}));
  EXPECT_EQ(Read("NONE.TXT"), Lines{"now"});
  ASSERT_TRUE(DeleteContainerFile(store_, "NONE.TXT"));
  EXPECT_EQ(Read("NONE.TXT"), std::nullopt);
}

TEST_F(StoreCacheTest, AStoreJustWrittenIsReadEveryTime) {
  ASSERT_TRUE(WriteContainerFile(store_, "SL_FLAG.CNF", {"1"}));
  EXPECT_EQ(Read("SL_FLAG.CNF"), Lines{"1"});
  EXPECT_EQ(Read("SL_FLAG.CNF"), Lines{"1"});
  EXPECT_EQ(cache_.store_reads(), 2u);
}

TEST_F(StoreCacheTest, NamesFromTheNetworkCannotGrowItWithoutBound) {
  StoreCache cache(50ms, 16);
  ASSERT_TRUE(WriteContainerFile(store_, "BRAX_SVR.TXT", {"TS1"}));
  Settle();
  Lines lines;
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(cache.Read(store_, "NONE" + std::to_string(i) + ".TXT", &lines));
    EXPECT_LE(cache.kept(), 16u);
  }
  ASSERT_TRUE(cache.Read(store_, "BRAX_SVR.TXT", &lines));
  EXPECT_EQ(lines, Lines{"TS1"});
  // What is kept still answers without the store.
  size_t reads = cache.store_reads();
  ASSERT_TRUE(cache.Read(store_, "BRAX_SVR.TXT", &lines));
  EXPECT_EQ(lines, Lines{"TS1"});
  EXPECT_EQ(cache.store_reads(), reads);
}

TEST_F(StoreCacheTest, MissingStoreIsNeverKept) {
  StoreCache cache(0ms);
  Lines lines{"stale"};
  std::string none = (dir_.path() / "none.tdb").string();
  EXPECT_FALSE(cache.Read(none, "A.TXT", &lines));
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(CreateContainer(none));
  ASSERT_TRUE(WriteContainerFile(none, "A.TXT", {"a"}));
  EXPECT_TRUE(cache.Read(none, "A.TXT", &lines));
  EXPECT_EQ(lines, Lines{"a"});
}

}  // namespace
}  // namespace kavu::loadbalancer
