#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace kavu::testing {
namespace {

// A signal that the test process catches while it waits for a program (a service's stop
// request in a test that runs the service in-process) must not cut the program's output short.
TEST(RunProgramTest, ASignalWhileWaitingLosesNoOutput) {
  struct sigaction action {
  }, before{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  const pthread_t waiter = pthread_self();
  std::atomic<bool> done = false;
  std::thread poke([&] {
    for (int i = 0; i < 40 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!done) pthread_kill(waiter, SIGUSR1);
    }
  });
  RunResult r = RunProgram({"/bin/sh", "-c", "echo early; sleep 0.4; echo late"});
  done = true;
  poke.join();
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "early\nlate\n");
}

}  // namespace
}  // namespace kavu::testing
