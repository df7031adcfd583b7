/*
 * Formats trace lines with a local-time stamp and appends each one to the debug file in the
 * folder, looking the file up anew for every line. The clock comes from now_, so a caller can pass
 * a fixed time to the constructor.
 */
#include "logon/debug_output.h"

#include <ctime>

#include "platform/machine/path_map.h"
#include "shared/diagnostic_log_file.h"

namespace kavu::logon {

DebugOutput::DebugOutput(std::filesystem::path folder, Now now)
    : folder_(std::move(folder)), now_(std::move(now)) {}

DebugOutput DebugOutput::For(const platform::Machine& machine) {
  return DebugOutput(machine.SystemDirectory());
}

std::filesystem::path DebugOutput::File() const {
  return platform::MatchComponent(folder_, kDebugFileName);
}

std::string DebugOutput::FormatLine(std::chrono::system_clock::time_point when,
                                    std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  char stamp[32] = "";
  // If the time cannot be converted, stamp stays empty and the line is still written, without a
  // date.
  if (localtime_r(&t, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%d/%m/%Y %H:%M:%S", &local);
  }
  std::string line = "  KAVU.DLL ";
  line += stamp;
  line += "  -  ";
  line += message;
  line += "\r\n";
  return line;
}

void DebugOutput::WriteDebugLine(std::string_view message) const {
  AppendToExistingFile(File(), FormatLine(now_(), message));
}

}  // namespace kavu::logon
