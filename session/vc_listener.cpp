/*
 * Runs one reader thread per listener. The constructor starts Execute, which loops on timed reads
 * until Stop sets the flag, and backs off after failures on a condition variable that Stop also
 * signals. Each non-empty decoded command is pushed onto the shared queue under the listener's
 * generation.
 */
#include "session/vc_listener.h"

#include <algorithm>
#include <span>
#include <string>

#include "platform/base/debug_log.h"
#include "shared/seamless_protocol.h"

namespace kavu::session {

TVCListner::TVCListner(std::unique_ptr<ChannelReader> reader, CommandQueue& queue,
                       uint64_t generation)
    : reader_(std::move(reader)), queue_(queue), generation_(generation) {
  // The thread starts only after every member it touches is initialised, because thread_ is
  // declared last.
  thread_ = std::thread([this] { Execute(); });
}

TVCListner::~TVCListner() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void TVCListner::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting the flag under the mutex keeps it from landing between the back-off wait's predicate
    // check and its sleep, so the notify is not missed.
    stop_ = true;
  }
  wake_.notify_all();
}

void TVCListner::Execute() {
  if (!reader_) return;
  std::chrono::milliseconds back_off = kFirstBackOff;
  std::string message;
  // The flag is checked only between reads, so a read in progress can delay the stop by up to
  // kReadLimit.
  while (!stop_) {
    ChannelReader::Result result = reader_->Read(kReadLimit, &message);
    if (result == ChannelReader::Result::kTimeout) continue;
    if (result == ChannelReader::Result::kFailed) {
      ++failed_reads_;
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, back_off, [this] { return stop_.load(); });
      // Starting at 50 ms, the waits run 50, 100, 200, 400, 800 ms, then 1000 ms for every later
      // failure.
      back_off = std::min(back_off * 2, kLastBackOff);
      continue;
    }
    // Any read that returns, even an over-long one, resets the back-off.
    back_off = kFirstBackOff;
    if (result == ChannelReader::Result::kTooLong) {
      platform::DebugLog("lurra", "refused a client message longer than 64 KiB");
      continue;
    }
    std::span<const uint8_t> units(reinterpret_cast<const uint8_t*>(message.data()),
                                   message.size());
    std::string command = seamless::CommandTextFromUnits(units);
    if (!command.empty()) queue_.Push(generation_, std::move(command));
  }
  reader_.reset();
}

}  // namespace kavu::session
