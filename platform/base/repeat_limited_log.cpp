/*
 * Limits log lines by kind. Line writes the first line of a kind and counts the rest under the
 * mutex. Loop sleeps until the earliest window end, then EndWindows turns each finished count into
 * one line, written while the lock is held. The destructor stops the thread, then flushes every
 * count still pending.
 */
#include "platform/base/repeat_limited_log.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kavu::platform {

namespace {

std::string Counted(const std::string& text, size_t n) {
  return text + " (" + std::to_string(n) + " more in the last second)";
}

}  // namespace

RepeatLimitedLog::RepeatLimitedLog(Write write, std::chrono::milliseconds window)
    : write_(std::move(write)), window_(window) {
  // others_ never sits in kinds_; its fixed text gives lines such as "lines of other kinds (5 more
  // in the last second)".
  others_.first = "lines of other kinds";
  thread_ = std::thread([this] { Loop(); });
}

RepeatLimitedLog::~RepeatLimitedLog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  // time_point::max() ends every window. The thread is joined first, so no other write_ call
  // interleaves with this flush.
  EndWindows(Clock::time_point::max(), &out);
  for (const std::string& line : out) write_(line);
}

std::string RepeatLimitedLog::KindOf(const std::string& text) {
  std::string kind;
  kind.reserve(text.size());
  auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(text[i])) != 0; };
  for (size_t i = 0; i < text.size(); ++i) {
    if (!digit(i)) {
      kind.push_back(text[i]);
    } else if (i == 0 || !digit(i - 1)) {
      kind.push_back('#');
    }
  }
  return kind;
}

void RepeatLimitedLog::Line(const std::string& text) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = kinds_.find(KindOf(text));
  // Inside the kind's window the line is only counted.
  if (it != kinds_.end() && now < it->second.window_end) {
    ++it->second.counted;
    return;
  }
  // A new kind past kMaxKinds: others_ starts its window on its first count and wakes the thread
  // so the end is scheduled.
  if (it == kinds_.end() && kinds_.size() >= kMaxKinds) {
    if (others_.counted++ == 0) {
      others_.window_end = now + window_;
      changed_.notify_all();
    }
    return;
  }
  // A kind whose window has ended without its count written yet keeps its count for the thread.
  if (it == kinds_.end()) it = kinds_.emplace(KindOf(text), Kind{}).first;
  // counted is 0 for a new kind, or for a kind whose quiet window has ended but which the thread
  // has not erased yet; either way the line is written and a window starts.
  if (it->second.counted == 0) {
    it->second.first = text;
    it->second.window_end = now + window_;
    write_(text);
    changed_.notify_all();
  } else {
    ++it->second.counted;
  }
}

void RepeatLimitedLog::EndWindows(Clock::time_point now, std::vector<std::string>* out) {
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    Kind& k = it->second;
    if (now < k.window_end) {
      ++it;
      continue;
    }
    // A window with no repeats drops the kind, so its next line is written afresh.
    if (k.counted == 0) {
      it = kinds_.erase(it);
      continue;
    }
    out->push_back(Counted(k.first, k.counted));
    k.counted = 0;
    // Still coming: the next window counts again.
    k.window_end = now == Clock::time_point::max() ? now : k.window_end + window_;
    ++it;
  }
  if (others_.counted > 0 && now >= others_.window_end) {
    out->push_back(Counted(others_.first, others_.counted));
    others_.counted = 0;
  }
}

void RepeatLimitedLog::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    Clock::time_point next = Clock::time_point::max();
    // Waits for the earliest window end; others_ counts only while it holds a count.
    for (const auto& [kind, k] : kinds_) next = std::min(next, k.window_end);
    if (others_.counted > 0) next = std::min(next, others_.window_end);
    if (next == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
    // A stop found on waking leaves the final counts to the destructor.
    if (stop_) break;
    std::vector<std::string> out;
    EndWindows(Clock::now(), &out);
    for (const std::string& line : out) write_(line);
  }
}

}  // namespace kavu::platform
