// Dronel asking a listed peer that misbehaves: what it takes from the peer stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tcp_listener.h"
#include "tests/farm/emulated_farm.h"

namespace kavu::farm_testing {
namespace {

using namespace std::chrono_literals;

// A peer on a farm address that answers every command with bytes as fast as it can, without
// the NUL, until the asker goes or `limit` passes.
class StreamingPeer {
 public:
  StreamingPeer(const std::string& address, std::chrono::milliseconds limit) {
    std::string error;
    auto listener = platform::TcpListener::Bind(address, kFarmCommandPort, 64, &error);
    if (!listener) throw std::runtime_error("cannot listen on " + address + ": " + error);
    listener_.emplace(std::move(*listener));
    thread_ = std::thread([this, limit] {
      std::vector<std::thread> connections;
      while (!stop_) {
        std::optional<platform::TcpStream> stream = listener_->Accept(100ms);
        if (!stream) continue;
        connections.emplace_back([this, limit, s = std::move(*stream)]() mutable {
          std::string line;
          s.ReadUntil(line, "\r\n", 4096, 5s);
          const std::string chunk(64 * 1024, '7');
          auto end = std::chrono::steady_clock::now() + limit;
          while (!stop_ && std::chrono::steady_clock::now() < end) {
            if (!s.WriteAll(chunk, 1s).ok()) return;
            sent_ += chunk.size();
          }
        });
      }
      for (std::thread& t : connections) t.join();
    });
  }
  ~StreamingPeer() {
    stop_ = true;
    listener_->Shutdown();
    thread_.join();
  }
  size_t sent() const { return sent_.load(); }

 private:
  std::optional<platform::TcpListener> listener_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A listed peer that streams its LOAD4 or SRVLOAD reply without the NUL leaves Dronel's memory
// bounded: a load is a short number, and no more of it is taken.
TEST(PeerBoundsTest, AStreamingPeerLeavesDronelsMemoryBounded) {
  EmulatedFarm farm(2);
  farm.Write(1, {{"BRAX_SVR.TXT", {"TS1", "TS2"}}});
  std::unique_ptr<StreamingPeer> peer;
  try {
    peer = std::make_unique<StreamingPeer>(farm.Address(2), 4s);
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  ASSERT_TRUE(farm.StartDronel(1));
  const pid_t dronel = farm.DronelPid(1);
  const long before = StatusKiB(dronel, "VmHWM");
  ASSERT_GT(before, 0);

  std::vector<std::thread> askers;
  std::atomic<int> bounded{0};
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        PeerReply reply = farm.Ask(1, "LOAD4TS2");
        if (reply.complete && reply.text.size() <= kMaxLoadReplyBytes) ++bounded;
      }
    });
  }
  for (std::thread& t : askers) t.join();
  const long peak = StatusKiB(dronel, "VmHWM");
  std::printf("Dronel peak RSS %ld KiB (%ld KiB before), the peer sent %zu bytes\n", peak, before,
              peer->sent());
  EXPECT_EQ(bounded.load(), 12);
  EXPECT_LT(peak - before, 16 * 1024);
}

}  // namespace
}  // namespace kavu::farm_testing
