/*
 * Tests RdpWorkerLoop against a freerdp instance that never connected. Each case may Reset first,
 * posts two tasks, and may Stop before Run. It then runs the loop on a thread of its own and
 * checks which tasks ran, in what order, and on which thread. The second test shows that a Stop
 * leaves posted tasks unrun, and that the next Reset clears the stop and discards them.
 */
#include "platform/rdp/rdp_worker_loop.h"

#include <freerdp/freerdp.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kavu::platform {
namespace {

// An instance that never connected: the library has no handles for it, so a pass ends the loop
// once the tasks have run.
class UnconnectedInstance {
 public:
  // If context creation fails the instance is freed and get returns null, which each test asserts
  // against before use.
  UnconnectedInstance() : instance_(freerdp_new()) {
    if (instance_ != nullptr && !freerdp_context_new(instance_)) {
      freerdp_free(instance_);
      instance_ = nullptr;
    }
  }
  ~UnconnectedInstance() {
    if (instance_ == nullptr) return;
    freerdp_context_free(instance_);
    freerdp_free(instance_);
  }
  freerdp* get() const { return instance_; }

 private:
  freerdp* instance_;
};

TEST(RdpWorkerLoopTest, RunsWhatWasPostedOnItsOwnThreadUnlessStopped) {
  struct Case {
    const char* what;
    bool reset;
    bool stop_before_run;
    bool posted;
    std::vector<std::string> ran;
  } cases[] = {
      {"posted tasks run in order", true, false, true, {"first", "second"}},
      {"nothing is taken before the loop is ready", false, false, false, {}},
      {"a stop before the run runs nothing", true, true, true, {}},
  };
  for (const Case& c : cases) {
    UnconnectedInstance instance;
    ASSERT_NE(instance.get(), nullptr);
    RdpWorkerLoop loop;
    if (c.reset) {
      ASSERT_TRUE(loop.Reset()) << c.what;
    }
    std::vector<std::string> ran;
    std::thread::id ran_on;
    // The two results are ANDed, so posted is true only when both Posts were accepted. The Post
    // call sits first in the expression, so the second task is attempted even after a refusal.
    bool posted = true;
    for (const char* name : {"first", "second"}) {
      posted = loop.Post([&ran, &ran_on, name] {
        ran.emplace_back(name);
        ran_on = std::this_thread::get_id();
      }) && posted;
    }
    EXPECT_EQ(posted, c.posted) << c.what;
    if (c.stop_before_run) loop.Stop();
    EXPECT_EQ(loop.stopped(), c.stop_before_run) << c.what;
    // The thread's id is read after it starts and compared with the id the tasks recorded, once
    // the thread has been joined.
    std::thread worker([&] { loop.Run(instance.get(), nullptr); });
    const std::thread::id worker_id = worker.get_id();
    worker.join();
    EXPECT_EQ(ran, c.ran) << c.what;
    if (!ran.empty()) {
      EXPECT_EQ(ran_on, worker_id) << c.what;
    }
  }
}

TEST(RdpWorkerLoopTest, AResetClearsTheStopAndDropsTheTasksLeft) {
  UnconnectedInstance instance;
  ASSERT_NE(instance.get(), nullptr);
  RdpWorkerLoop loop;
  ASSERT_TRUE(loop.Reset());
  int stale = 0, fresh = 0;
  loop.Post([&] { ++stale; });
  loop.Stop();
  loop.Run(instance.get(), nullptr);
  // stale was posted before the Stop, so the Run above ran nothing. This Reset drops it, which is
  // why the next Run runs only fresh.
  ASSERT_TRUE(loop.Reset());
  EXPECT_FALSE(loop.stopped());
  loop.Post([&] { ++fresh; });
  loop.Run(instance.get(), nullptr);
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(fresh, 1);
}

}  // namespace
}  // namespace kavu::platform
