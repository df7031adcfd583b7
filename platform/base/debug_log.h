#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kavu::platform {

// Developer tracing on stderr, one category per module. A category is on when the environment
// variable KAVU_DEBUG lists it (comma separated) or says "all". This is not the diagnostic log
// files of the programs, which each program writes itself.
bool DebugEnabled(std::string_view category);
void DebugLog(std::string_view category, std::string_view text);
// The same with the wall-clock time to the millisecond in front, so that the lines of several
// processes on one road can be laid side by side.
void DebugMark(std::string_view category, std::string_view text);

// What each step of a piece of work took, for a trace line: "host 12, programs 3 ms".
class StepTimes {
 public:
  // The step that ends now, since the last one ended (or since construction).
  void Mark(std::string_view step);
  std::string text() const { return text_ + " ms"; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

}  // namespace kavu::platform
