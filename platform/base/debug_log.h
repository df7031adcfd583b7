#pragma once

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

}  // namespace kavu::platform
