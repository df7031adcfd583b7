/*
 * Helpers for Pindle: recognising the service switches, asking SessionFacts for a session's
 * initial program, and writing screen-saver values into the user's HKCU Desktop key.
 */
#include "session/pindle.h"

#include "platform/base/text.h"

namespace kavu::session {

using platform::Hive;

bool IsServiceSwitch(std::string_view argument) {
  std::string upper = platform::ToUpperAscii(argument);
  return upper == "/INSTALL" || upper == "/UNINSTALL";
}

std::string GetSessionInitialProgram(SessionFacts& facts, uint32_t session) {
  return facts.QueryInitialProgram(session);
}

void DisableScreenSaver(platform::Registry& hkcu) {
  if (hkcu.CreateKey(Hive::kCurrentUser, kDesktopKey) != platform::kErrorSuccess) return;
  const std::pair<std::string_view, std::string_view> values[] = {
      {"ScreenSaveActive", "0"},
      {"ScreenSaverIsSecure", "0"},
      {"ScreenSaveTimeout", "0"},
      {"SCRNSAVE.EXE", ""},
  };
  // Every value is written in turn with its result ignored, so one failed write does not stop the
  // rest.
  for (const auto& [name, data] : values)
    platform::WriteRegString(hkcu, Hive::kCurrentUser, kDesktopKey, name, data);
}

}  // namespace kavu::session
