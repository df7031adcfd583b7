#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "session/command_queue.h"
#include "session/seamless_channel.h"

namespace kavu::session {

// The listener of one connection of the client: a thread that reads the client's messages
// from its own channel handle, turns each into a command text and appends it to the queue under
// the generation it was started with. After a failed read it waits before the next one, longer
// each time up to a second, so that a channel that has gone does not make it spin.
class TVCListner {
 public:
  static constexpr std::chrono::milliseconds kReadLimit{1000};
  static constexpr std::chrono::milliseconds kFirstBackOff{50};
  static constexpr std::chrono::milliseconds kLastBackOff{1000};

  // Starts the thread; a null `reader` (the open failed) ends it at once.
  TVCListner(std::unique_ptr<ChannelReader> reader, CommandQueue& queue, uint64_t generation);
  // Stops the thread and waits for it (at most about one read's time limit).
  ~TVCListner();
  TVCListner(const TVCListner&) = delete;
  TVCListner& operator=(const TVCListner&) = delete;

  // Tells the thread to end at its next turn, without waiting.
  void Stop();
  bool stopping() const { return stop_.load(); }
  uint64_t generation() const { return generation_; }
  // Reads that failed; for the tests of the back-off.
  uint64_t failed_reads() const { return failed_reads_.load(); }

 private:
  void Execute();

  std::unique_ptr<ChannelReader> reader_;
  CommandQueue& queue_;
  const uint64_t generation_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> failed_reads_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace kavu::session
