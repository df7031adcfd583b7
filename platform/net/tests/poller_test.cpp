/*
 * Exercises Poller end to end: descriptors are registered with Watch under a caller-chosen id and
 * event mask, and Wait fills a vector with the ids and events of those ready within a millisecond
 * bound. Change, Forget and Wake alter what a later Wait reports. Open must succeed before the
 * other calls, and each Wait refills the vector, so an empty result after Wait(0) means nothing
 * was pending then.
 */
#include "platform/net/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected pair of stream sockets, closed with the test.
struct Pair {
  // Starts at -1 so the destructor closes nothing when socketpair fails; the tests then stop at
  // their ASSERT_GE checks.
  int fd[2] = {-1, -1};
  Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

TEST(PollerTest, ReportsTheReadyDescriptorsByTheirIds) {
  Poller poller;
  std::string error;
  ASSERT_TRUE(poller.Open(&error)) << error;
  Pair a, b;
  ASSERT_GE(a.fd[0], 0);
  ASSERT_GE(b.fd[0], 0);
  ASSERT_TRUE(poller.Watch(a.fd[0], Poller::kReadable, 7));
  ASSERT_TRUE(poller.Watch(b.fd[0], Poller::kReadable | Poller::kPeerClosed, 9));
  // A descriptor already watched is refused even under a new id, and the first registration (id 7)
  // stays in force.
  EXPECT_FALSE(poller.Watch(a.fd[0], Poller::kReadable, 8)) << "watched twice";

  std::vector<Poller::Ready> ready;
  ASSERT_TRUE(poller.Wait(0, &ready));
  EXPECT_TRUE(ready.empty());

  ASSERT_EQ(write(b.fd[1], "x", 1), 1);
  ASSERT_TRUE(poller.Wait(10000, &ready));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].id, 9u);
  EXPECT_NE(ready[0].events & Poller::kReadable, 0u);
  // kPeerClosed was asked for but stays clear while the writing end is still open.
  EXPECT_EQ(ready[0].events & Poller::kPeerClosed, 0u);

  // Watched for nothing, then forgotten: a ready descriptor is not reported.
  ASSERT_TRUE(poller.Change(b.fd[0], 0, 9));
  ASSERT_TRUE(poller.Wait(0, &ready));
  EXPECT_TRUE(ready.empty());
  // Change replaces both the mask and the id, so the next report carries 10 rather than 9.
  ASSERT_TRUE(poller.Change(b.fd[0], Poller::kPeerClosed, 10));
  shutdown(b.fd[1], SHUT_WR);
  ASSERT_TRUE(poller.Wait(10000, &ready));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].id, 10u);
  EXPECT_NE(ready[0].events & Poller::kPeerClosed, 0u);
  // The descriptor is still ready here, since its peer shut down, yet after Forget nothing is
  // reported.
  poller.Forget(b.fd[0]);
  ASSERT_TRUE(poller.Wait(0, &ready));
  EXPECT_TRUE(ready.empty());
}

TEST(PollerTest, AWakeFromAnotherThreadEndsTheWaitAndIsTakenOnce) {
  Poller poller;
  ASSERT_TRUE(poller.Open(nullptr));
  std::vector<Poller::Ready> ready;
  const auto start = Clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    poller.Wake();
  });
  ASSERT_TRUE(poller.Wait(60000, &ready));
  waker.join();
  // Half the 60 s bound is the margin: only a wait ended by Wake finishes this early.
  EXPECT_LT(Clock::now() - start, 30s) << "the wake did not end the wait";
  EXPECT_TRUE(ready.empty());
  // Taken: the next wait times out instead of waking at once.
  const auto again = Clock::now();
  ASSERT_TRUE(poller.Wait(200, &ready));
  // The lower bound sits below the 200 ms time-out to allow timer slack, and still proves the
  // earlier wake was consumed.
  EXPECT_GE(Clock::now() - again, 150ms);
  EXPECT_TRUE(ready.empty());
  // A wake before the wait ends that wait.
  poller.Wake();
  poller.Wake();
  ASSERT_TRUE(poller.Wait(60000, &ready));
  EXPECT_TRUE(ready.empty());
}

}  // namespace
}  // namespace kavu::platform
