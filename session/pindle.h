#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"
#include "session/session_facts.h"

namespace kavu::session {

inline constexpr std::string_view kDesktopKey = "\\Control Panel\\Desktop";

// "/INSTALL" and "/UNINSTALL", compared after upper-casing a to z: the switches of the
// service programs, which Pindle takes and ignores.
bool IsServiceSwitch(std::string_view argument);

// The session's initial program; empty when the query fails or gives nothing.
std::string GetSessionInitialProgram(SessionFacts& facts, uint32_t session);

// Writes the four screen-saver values into HKCU; nothing when the key cannot be made.
void DisableScreenSaver(platform::Registry& hkcu);

}  // namespace kavu::session
