#pragma once

#include <string>

#include "platform/eventlog/event_log.h"

namespace kavu {

// Writes one entry to the application event log of this machine (KAVU_ROOT): type error when
// `is_error`, else information; category 0, event id 0; the strings are the source name and
// the text. Dropped in silence when the log cannot be opened or written.
void WriteEventLog(const std::string& source, const std::string& text, bool is_error);
// The same into a given log.
void WriteEventLog(platform::EventLog& log, const std::string& source, const std::string& text,
                   bool is_error);

}  // namespace kavu
