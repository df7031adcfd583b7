#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace kavu::platform {

enum class EventType : uint16_t { kError = 1, kWarning = 2, kInformation = 4 };

struct EventEntry {
  std::string source;
  EventType type = EventType::kInformation;
  uint16_t category = 0;
  uint32_t id = 0;
  std::vector<std::string> strings;
  std::string time;  // filled in by the log when written; "YYYY-MM-DD HH:MM:SS"

  // The strings as one message, joined by blanks.
  std::string Text() const;
};

// The application event log of a machine.
class EventLog {
 public:
  virtual ~EventLog() = default;
  // False when the entry could not be written; callers never fail for that.
  virtual bool Write(const EventEntry& entry) = 0;
};

// Appends each entry as one line to the machine's eventlog/application.log (one write, so
// that entries of several processes never interleave) and sends it to syslog.
class FileEventLog final : public EventLog {
 public:
  explicit FileEventLog(const Machine& machine);
  bool Write(const EventEntry& entry) override;

  // Every entry of the machine's log, oldest first (for tests and kavu-sc).
  static std::vector<EventEntry> ReadAll(const Machine& machine);

 private:
  std::string file_;
};

}  // namespace kavu::platform
