#include "loadbalancer/work_group.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "tests/support/child_process.h"

namespace kavu::loadbalancer {
namespace {

using namespace std::chrono_literals;

std::set<pid_t> ThreadsOfThisProcess() {
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// Pieces run at once, each on a thread of its own (every piece waits for all the others), and
// a second round runs on threads that were there before it: none is started for it.
TEST(WorkGroupTest, RunsPiecesAtOnceOnThreadsItKeeps) {
  constexpr int kPieces = 8;
  auto round = [&](std::set<pid_t>* ran_on) {
    std::mutex m;
    std::condition_variable all_started;
    int started = 0;
    WorkGroup group;
    for (int i = 0; i < kPieces; ++i) {
      ASSERT_TRUE(group.Run([&] {
        std::unique_lock<std::mutex> lock(m);
        ran_on->insert(gettid());
        if (++started == kPieces) all_started.notify_all();
        all_started.wait_for(lock, 5s, [&] { return started == kPieces; });
      }));
    }
    group.Wait();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(started, kPieces);
  };
  std::set<pid_t> first;
  round(&first);
  EXPECT_EQ(first.size(), static_cast<size_t>(kPieces));
  // Wait returns once the pieces have ended, a moment before their threads are idle again.
  ASSERT_TRUE(kavu::testing::WaitUntil([] { return IdleWorkers() >= kPieces; }, 5s))
      << IdleWorkers() << " idle";

  std::set<pid_t> there = ThreadsOfThisProcess();
  std::set<pid_t> second;
  round(&second);
  EXPECT_EQ(second.size(), static_cast<size_t>(kPieces));
  for (pid_t id : second) EXPECT_EQ(there.count(id), 1u) << "thread " << id << " is new";
}

}  // namespace
}  // namespace kavu::loadbalancer
