/*
 * Holds client commands in a bounded first-in-first-out queue guarded by one mutex. Push accepts a
 * command only under the current generation, PopCommand takes the oldest, and Restart empties the
 * queue and moves to the next generation.
 */
#include "session/command_queue.h"

#include "platform/base/debug_log.h"

namespace kavu::session {

bool CommandQueue::Push(uint64_t generation, std::string command) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A push carrying a generation from before the last Restart is refused, even when there is room.
  if (generation != generation_) return false;
  if (commands_.size() >= kLimit) {
    platform::DebugLog("lurra", "command queue full: dropped the newest command");
    return false;
  }
  commands_.push_back(std::move(command));
  return true;
}

std::string CommandQueue::PopCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty pushed command is indistinguishable from an empty queue.
  if (commands_.empty()) return "";
  std::string command = std::move(commands_.front());
  commands_.pop_front();
  return command;
}

uint64_t CommandQueue::Restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.clear();
  return ++generation_;
}

uint64_t CommandQueue::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

size_t CommandQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_.size();
}

}  // namespace kavu::session
