/*
 * Drives TVCListner with a ScriptedReader that plays back read results, and checks what lands in a
 * CommandQueue. The listener reads by itself once constructed, so the tests poll with WaitUntil
 * and stop it by destroying it. The queue's generation ties a listener to one connection: after
 * Restart, pushes made under an older generation are refused.
 */
#include "session/vc_listener.h"

#include <gtest/gtest.h>

#include "session/tests/handler_fakes.h"
#include "shared/seamless_protocol.h"
#include "tests/support/child_process.h"

namespace kavu::session {
namespace {

using namespace std::chrono_literals;
using Result = ChannelReader::Result;
using testing::WaitUntil;

// The encoded form the client sends, so that scripted messages look like real channel data.
std::string Units(const std::string& text) {
  std::vector<uint8_t> u = seamless::EncodeCommand(text);
  return std::string(u.begin(), u.end());
}

TEST(VcListenerTest, QueuesWholeCommandsAndRefusesTooLongOnes) {
  CommandQueue queue;
  auto reader = std::make_unique<ScriptedReader>();
  ScriptedReader* script = reader.get();
  // 300 characters long, yet queued whole because the reader delivered it as one message.
  const std::string long_start = "STA" + std::string(290, 'c') + "|" + std::string(5, 'd') + "\x1B";
  script->Add(Result::kMessage, Units("FOC12\x1B"));
  script->Add(Result::kTooLong);
  script->Add(Result::kMessage, Units(long_start));
  script->Add(Result::kMessage, "");  // nothing in it
  // The low byte of each unit: U+20AC arrives as 0xAC.
  script->Add(Result::kMessage, std::string("M\0I\0N\0\xAC\x20\x1B\0", 10));
  TVCListner listener(std::move(reader), queue, queue.generation());
  // Only three commands queue, since kTooLong and the empty message add nothing; the fourth pop
  // therefore finds an empty queue and yields "".
  ASSERT_TRUE(WaitUntil([&] { return queue.size() == 3; }, 5s)) << queue.size();
  EXPECT_EQ(queue.PopCommand(), "FOC12\x1B");
  EXPECT_EQ(queue.PopCommand(), long_start);
  EXPECT_EQ(queue.PopCommand(), "MIN\xAC\x1B");
  EXPECT_EQ(queue.PopCommand(), "");
}

TEST(VcListenerTest, BacksOffAfterFailedReadsAndStopsWhenTold) {
  CommandQueue queue;
  auto reader = std::make_unique<ScriptedReader>();
  reader->FailAll();
  auto listener = std::make_unique<TVCListner>(std::move(reader), queue, queue.generation());
  std::this_thread::sleep_for(1200ms);
  // 50, 100, 200, 400 ms and on: a handful of reads, not a spin.
  EXPECT_GE(listener->failed_reads(), 3u);
  EXPECT_LE(listener->failed_reads(), 7u);
  auto start = std::chrono::steady_clock::now();
  listener.reset();
  // Destroying the listener has to cut its backoff wait short rather than sleep it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(VcListenerTest, AListenerOfAnEarlierConnectionAddsNothing) {
  CommandQueue queue;
  auto reader = std::make_unique<ScriptedReader>();
  ScriptedReader* script = reader.get();
  TVCListner old_listener(std::move(reader), queue, queue.generation());
  // Restart moves the queue on before the old listener reads anything; the wait for two reads
  // shows it did take the message, and yet the queue stays empty.
  queue.Restart();
  script->Add(Result::kMessage, Units("MIN12\x1B"));
  ASSERT_TRUE(WaitUntil([&] { return script->reads() >= 2; }, 5s));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(queue.Push(queue.generation(), "FOC1\x1B"));
}

TEST(CommandQueueTest, HoldsAtMost256AndDropsTheNewest) {
  CommandQueue queue;
  const uint64_t g = queue.generation();
  for (int i = 0; i < 300; ++i) {
    // Pushes 0 to 255 succeed and 256 onward fail, so the oldest 256 are kept.
    EXPECT_EQ(queue.Push(g, "FOC" + std::to_string(i) + "\x1B"), i < 256) << i;
  }
  EXPECT_EQ(queue.size(), 256u);
  EXPECT_EQ(queue.PopCommand(), "FOC0\x1B");
  const uint64_t next = queue.Restart();
  EXPECT_NE(next, g);
  EXPECT_EQ(queue.size(), 0u);
  // After Restart, a push under the old generation is refused.
  EXPECT_FALSE(queue.Push(g, "FOC1\x1B"));
}

}  // namespace
}  // namespace kavu::session
