// The farm when a server's store cannot be read for a while: no answer, never an empty one.
#include <gtest/gtest.h>

#include <thread>

#include "shared/db_file_container.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/store_faults.h"

namespace kavu::farm_testing {
namespace {

using namespace std::chrono_literals;

// A store held busy longer than a reader waits gives its peers no answer: a puller changes
// nothing while it lasts, and the right file is served, and pulled, once it ends.
TEST(StoreTrustTest, ALockedStoreGivesNoAnswerAndAPullerChangesNothing) {
  EmulatedFarm farm(2);
  const Files old_set = {{"SL_FLAG.CNF", {"3"}},
                         {"BRAX_SVR.TXT", {"TS1", "TS2"}},
                         {"APPS.VLX", {"Everyone,1.1,Old,"}},
                         {"SL_1.1.SIF", {"TS1,old.exe,,Everyone,0"}}};
  // Above the largest 32-bit number, so that only a reader of the whole range pulls it.
  const Files new_set = {{"SL_FLAG.CNF", {"2147483648"}},
                         {"BRAX_SVR.TXT", {"TS1", "TS2"}},
                         {"APPS.VLX", {"Everyone,2.1,New,"}},
                         {"SL_2.1.SIF", {"TS2,new.exe,,Everyone,0"}}};
  farm.Write(1, old_set);
  farm.Write(2, new_set);
  ASSERT_TRUE(farm.StartDronel(2));
  // Past the store cache's settling time, so that it would keep what it reads.
  std::this_thread::sleep_for(1200ms);
  auto files_of = [&](int i, const Files& like) {
    Files files;
    for (const auto& [name, lines] : like) files[name] = farm.Read(i, name);
    return files;
  };

  const auto hold = 12s;
  auto locked_at = std::chrono::steady_clock::now();
  {
    kavu::testing::StoreLocker lock(farm.Machine(2).StorePath(), 30s);
    ASSERT_TRUE(lock.held());
    farm.StartCalvot(1, 50ms);
    PeerReply during = farm.Ask(2, "GETFILESL_FLAG.CNF");
    EXPECT_FALSE(during.complete);
    EXPECT_EQ(during.text, "");
    std::this_thread::sleep_until(locked_at + hold - 500ms);
    EXPECT_EQ(files_of(1, old_set), old_set);
    ASSERT_TRUE(lock.Release());
  }
  // Nothing of the failure was kept: the file is answered as it is.
  PeerReply after = farm.Ask(2, "GETFILESL_FLAG.CNF");
  EXPECT_TRUE(after.complete);
  EXPECT_EQ(after.text, "2147483648");
  EXPECT_TRUE(kavu::testing::WaitUntil([&] { return files_of(1, new_set) == new_set; }, 20s));
  EXPECT_EQ(ContainerFileExists(farm.Store(1), "SL_1.1.SIF"), StoreStatus::kMissing);
}

}  // namespace
}  // namespace kavu::farm_testing
