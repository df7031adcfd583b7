#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kavu::platform {

// Passes log lines on, each kind at most once a window: a line of a kind written in the last
// window (the same text but for its numbers) is counted instead, and when the window is over
// the count goes out as one line, the kind's first text with " (N more in the last second)".
// While the lines keep coming, that is one line a window; a window without any ends the kind's
// count, and its next line is written again. Past kMaxKinds kinds in a window, new kinds are
// counted together as other lines. Counts are written from a thread of its own, and the
// last ones when the object goes. Safe across threads.
class RepeatLimitedLog {
 public:
  using Write = std::function<void(const std::string& line)>;
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kMaxKinds = 64;

  explicit RepeatLimitedLog(Write write,
                            std::chrono::milliseconds window = std::chrono::seconds(1));
  ~RepeatLimitedLog();
  RepeatLimitedLog(const RepeatLimitedLog&) = delete;
  RepeatLimitedLog& operator=(const RepeatLimitedLog&) = delete;

  void Line(const std::string& text);

  // The kind of a line: its text with each run of digits as '#'.
  static std::string KindOf(const std::string& text);

 private:
  struct Kind {
    std::string first;  // the text written for the kind
    Clock::time_point window_end;
    size_t counted = 0;  // in the current window
  };

  void Loop();
  // Writes the counts of the windows that ended by `now`; the lines to write go to `out`.
  void EndWindows(Clock::time_point now, std::vector<std::string>* out);

  Write write_;
  std::chrono::milliseconds window_;
  std::mutex mutex_;  // over the kinds, and over writing so that lines keep their order
  std::condition_variable changed_;
  bool stop_ = false;
  std::map<std::string, Kind> kinds_;
  Kind others_;  // lines of new kinds past kMaxKinds
  std::thread thread_;
};

}  // namespace kavu::platform
