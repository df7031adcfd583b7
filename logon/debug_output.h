#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/machine/machine.h"

namespace kavu::logon {

inline constexpr std::string_view kDebugFileName = "kavugina.txt";

// The logon library's trace: one line per call, appended to kavugina.txt in the Winlogon
// host's folder of this machine (its system directory) while that file exists. The file is
// opened and closed for every line, so an administrator may create or delete it at any time;
// a line that cannot be written is lost without troubling the caller.
class DebugOutput {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Writes into `folder` (the machine's system directory for the library).
  explicit DebugOutput(
      std::filesystem::path folder, Now now = [] { return std::chrono::system_clock::now(); });
  static DebugOutput For(const platform::Machine& machine);

  void WriteDebugLine(std::string_view message) const;
  // "  KAVU.DLL 16/12/2026 01:30:05  -  message\r\n" in local time.
  static std::string FormatLine(std::chrono::system_clock::time_point when,
                                std::string_view message);

  // The file's name is matched without regard to case, at every line.
  std::filesystem::path File() const;

 private:
  std::filesystem::path folder_;
  Now now_;
};

}  // namespace kavu::logon
