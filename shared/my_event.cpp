/*
 * Writes one event-log entry, either into a given log or into the file-backed log of the machine
 * taken from the environment; without such a machine the entry is dropped.
 */
#include "shared/my_event.h"

#include "platform/machine/machine.h"

namespace kavu {

void WriteEventLog(platform::EventLog& log, const std::string& source, const std::string& text,
                   bool is_error) {
  platform::EventEntry entry;
  entry.source = source;
  entry.type = is_error ? platform::EventType::kError : platform::EventType::kInformation;
  entry.category = 0;
  entry.id = 0;
  entry.strings = {source, text};
  log.Write(entry);
}

void WriteEventLog(const std::string& source, const std::string& text, bool is_error) {
  std::optional<platform::Machine> machine = platform::Machine::FromEnvironment();
  if (!machine) return;
  platform::FileEventLog log(*machine);
  WriteEventLog(log, source, text, is_error);
}

}  // namespace kavu
