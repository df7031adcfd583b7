// Feeds any file (lines split at LF) to the farm-file and logon-settings readers.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "shared/farm_files.h"
#include "shared/global_unit.h"

using namespace kavu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Lines are split only at LF, so a CR stays at the end of a line and reaches every reader.
  std::vector<std::string> lines = platform::Split(text, '\n');
  for (const std::string& line : lines) {
    AppEntry app = ParseAppLine(line);
    // Formatting a parsed app line must not make it more than three characters longer than the
    // input.
    if (FormatAppLine(app).size() > line.size() + 3) __builtin_trap();
    ParseHostLine(line);
    IsOwnHostLine(line, "TS1");
    std::vector<uint8_t> icon = IconBytesFromHex(line);
    // Hex decoding gives at most one byte per two input characters.
    if (icon.size() > line.size() / 2) __builtin_trap();
    ParseWholeNumber(line);
  }
  SessionSettings s = SessionSettingsFrom(lines);
  char mode = ServiceWindowMode(s);
  // Whatever the lines, the derived settings must keep their shape: a mode digit from 0 to 4, a
  // relay address with a colon and at least three device flags.
  if (mode < '0' || mode > '4') __builtin_trap();
  if (ServiceRelayAddress(s).find(':') == std::string::npos) __builtin_trap();
  if (ServiceDeviceFlags(s).size() < 3) __builtin_trap();
  // Both ways of filling missing resource lines run over the same input.
  ResourceLinesFrom(lines, MissingResource::kOn);
  ResourceLinesFrom(lines, MissingResource::kOff);
  LogonSettings settings;
  ParseLogonSettings(lines, &settings);
  return 0;
}
