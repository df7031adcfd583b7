#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace kavu::session {

// The client commands that the channel listener read and the main thread has not taken yet,
// oldest first. Each connection of the client has its generation: a reconnection empties the
// queue and moves to a new one, so that a listener of an earlier connection adds nothing.
// Bounded, so that a client that floods the channel cannot make the handler's memory grow.
class CommandQueue {
 public:
  static constexpr size_t kLimit = 256;

  // False when `generation` is not the current one or the queue is full (the newest is dropped).
  bool Push(uint64_t generation, std::string command);
  // The oldest command; empty when there is none.
  std::string PopCommand();
  // Empties the queue and starts a new generation, which it returns.
  uint64_t Restart();
  uint64_t generation() const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> commands_;
  uint64_t generation_ = 0;
};

}  // namespace kavu::session
