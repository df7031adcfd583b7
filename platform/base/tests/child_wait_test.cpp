/*
 * Tests WaitForChild against forked children: one still running when the deadline passes, one that
 * has already exited, and pids that are not the caller's children. Sleeper forks a child that only
 * a signal can end. Its destructor kills and reaps that child unless the test has already reaped
 * it and called Forget.
 */
#include "platform/base/child_wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child that waits for a signal; killed and reaped by the test even when it fails.
class Sleeper {
 public:
  Sleeper() {
    pid_ = fork();
    // The child only pauses in a loop, so it ends only by a signal and never returns into the test
    // code.
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~Sleeper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void Forget() { pid_ = -1; }

 private:
  pid_t pid_;
};

TEST(ChildWaitTest, TheDeadlineComesFirstForAChildThatRunsOn) {
  Sleeper child;
  ASSERT_GT(child.pid(), 0);
  const auto start = Clock::now();
  EXPECT_FALSE(WaitForChild(child.pid(), start + 200ms));
  EXPECT_GE(Clock::now() - start, 200ms);
  // Signal 0 only checks that the pid still exists, so a false result from the wait must have left
  // the child alive and unreaped.
  EXPECT_EQ(kill(child.pid(), 0), 0) << "the wait ended the child";
  // A deadline already past still looks once.
  EXPECT_FALSE(WaitForChild(child.pid(), start));

  kill(child.pid(), SIGTERM);
  int status = 0;
  ASSERT_TRUE(WaitForChild(child.pid(), Clock::now() + 20s, &status));
  // After the child is reaped, its pid no longer names the child, so the destructor must not
  // signal or wait on it.
  child.Forget();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(ChildWaitTest, AnEndedChildIsReapedWithItsStatus) {
  for (bool with_deadline : {true, false}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(3);
    int status = -1;
    if (with_deadline) {
      ASSERT_TRUE(WaitForChild(pid, Clock::now() + 20s, &status));
    } else {
      ASSERT_TRUE(WaitForChild(pid, std::nullopt, &status));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << with_deadline;
    // Reaped: no zombie is left.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << with_deadline;
  }
}

TEST(ChildWaitTest, NoChildOfTheCallersIsNothingToWaitFor) {
  const auto start = Clock::now();
  // Pid 1 is not the test's child, so the call returns true at once instead of waiting out 20
  // seconds; the elapsed-time check below proves it did not block.
  EXPECT_TRUE(WaitForChild(1, start + 20s));
  EXPECT_TRUE(WaitForChild(0, start + 20s)) << "0 is no group to wait for";
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace kavu::platform
