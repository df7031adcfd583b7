/*
 * Resolves a desktop name to an X display: a session other than 0 is asked for that desktop, and
 * an empty answer, or no session at all, falls back to the process's own DISPLAY.
 */
#include "platform/desktop/session_desktop.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"

namespace kavu::platform {

std::string SessionDesktopDisplay(const Machine& machine, std::string_view name) {
  const std::optional<uint32_t> session = CurrentSessionId();
  if (session && *session != 0) {
    std::string display = SessionDesktopDisplay(machine, *session, name);
    if (!display.empty()) return display;
  }
  const char* own = std::getenv("DISPLAY");
  return own != nullptr ? own : "";
}

}  // namespace kavu::platform
