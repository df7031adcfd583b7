// The RDP library's loggers as the server's connection threads reach them: many threads that
// each name loggers of their own for the first time, while the others look theirs up.
#include <gtest/gtest.h>
#include <winpr/wlog.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/termsrv/rdp_connection.h"

namespace kavu::platform {
namespace {

TEST(RdpLibraryLogTest, ThreadsThatNameNewLoggersAtOnceEachGetTheirOwn) {
  InitializeRdpServerLibrary();
  constexpr int kThreads = 8;
  constexpr int kNames = 1500;
  std::atomic<bool> go{false};
  std::vector<std::vector<wLog*>> got(kThreads, std::vector<wLog*>(kNames, nullptr));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kNames; ++i) {
        got[t][i] =
            WLog_Get(("kavu.test.logger." + std::to_string(t) + "." + std::to_string(i)).c_str());
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i : {0, kNames / 2, kNames - 1}) {
      const std::string name = "kavu.test.logger." + std::to_string(t) + "." + std::to_string(i);
      ASSERT_NE(got[t][i], nullptr) << name;
      EXPECT_EQ(WLog_Get(name.c_str()), got[t][i]) << name << " is one logger";
    }
  }
}

}  // namespace
}  // namespace kavu::platform
