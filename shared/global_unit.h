#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace kavu {

// The logon side's process-wide settings: the Windows XP flag, the information-window flag
// and the default logon rules and texts of the store file brax_default.cnf.
inline constexpr std::string_view kLogonSettingsFile = "brax_default.cnf";

struct LogonSettings {
  bool windows_xp = false;
  bool show_information_window = true;
  int32_t number0 = 0;  // carried, no deliverable acts on it
  int32_t number1 = 0;  // carried, no deliverable acts on it
  std::string default_published_app;
  std::string information_text;
  std::string scanning_text = "Scanning Servers For This User Account.. Please Wait..";
  std::string logoff_text;
  std::string text6;
  bool debug = false;
  std::string debug_file;
  bool interactive = true;
  bool initial_program = true;
  bool published = true;
  std::string invalid_logon_type_text;
  std::string invalid_published_app_text;
};

// The 15 lines written when the file is missing.
std::vector<std::string> DefaultLogonSettingsLines();

// Writes the file with its default lines when the store lacks it, then reads it by position
// over the built-in values; a line 0 or 1 that is not a number ends the reading there. A store
// that cannot be opened leaves every built-in value. NoSplash = "1" under HKLM LocalParams
// switches the information window off. Never fails.
LogonSettings LoadLogonSettings(std::string_view store_path, platform::Registry& registry,
                                bool windows_xp);

// Parses the lines over the built-in values (the reading step of LoadLogonSettings).
void ParseLogonSettings(const std::vector<std::string>& lines, LogonSettings* settings);

}  // namespace kavu
