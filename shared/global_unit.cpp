/*
 * Builds the logon side's settings from the store's settings file and one registry value.
 * LoadLogonSettings first writes the default lines when the file is missing, then parses the file
 * by line position over the struct's built-in values, and finally applies NoSplash.
 */
#include "shared/global_unit.h"

#include <limits>

#include "platform/base/text.h"
#include "shared/db_file_container.h"
#include "shared/farm_files.h"

namespace kavu {

namespace {

bool IsOn(const std::string& line) { return platform::ToUpperAscii(line) == "ON"; }

// Rejects values outside int32_t, such as 3000000000, as well as any text ParseWholeNumber does
// not accept.
bool ParseInt32(const std::string& line, int32_t* out) {
  std::optional<int64_t> value = ParseWholeNumber(line);
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *out = static_cast<int32_t>(*value);
  return true;
}

}  // namespace

std::vector<std::string> DefaultLogonSettingsLines() {
  return {"99",
          "99",
          "",
          "Default Information Message",
          "Default Scanning Message",
          "Default Logoff Message",
          "",
          "OFF",
          "",
          "ON",
          "ON",
          "ON",
          "Default invalid logon type",
          "Default invalid published app",
          "ON"};
}

void ParseLogonSettings(const std::vector<std::string>& file_lines, LogonSettings* s) {
  std::vector<std::string> lines = file_lines;
  // Padding with empty lines keeps the fixed indexes in range for a short file; a padded line
  // reads as empty text and, for the flags, as off, so a file of 9 lines turns interactive,
  // initial_program and published off.
  if (lines.size() < 18) lines.resize(18);
  if (!ParseInt32(lines[0], &s->number0)) return;
  if (!ParseInt32(lines[1], &s->number1)) return;
  s->default_published_app = lines[2];
  // A non-empty app name gets one leading '#' unless it already starts with one; an empty name
  // stays empty.
  if (!s->default_published_app.empty() && s->default_published_app[0] != '#') {
    s->default_published_app.insert(0, "#");
  }
  s->information_text = lines[3];
  s->scanning_text = lines[4];
  s->logoff_text = lines[5];
  s->text6 = lines[6];
  s->debug = IsOn(lines[7]);
  s->debug_file = lines[8];
  if (s->debug && s->debug_file.empty()) s->debug_file = "BRAX.DBG";
  s->interactive = IsOn(lines[9]);
  s->initial_program = IsOn(lines[10]);
  s->published = IsOn(lines[11]);
  s->invalid_logon_type_text = lines[12];
  s->invalid_published_app_text = lines[13];
}

LogonSettings LoadLogonSettings(std::string_view store_path, platform::Registry& registry,
                                bool windows_xp) {
  LogonSettings settings;
  settings.windows_xp = windows_xp;
  // Only a file that is missing gets its defaults: a store that cannot be read is left alone.
  if (ContainerFileExists(store_path, kLogonSettingsFile) == StoreStatus::kMissing) {
    WriteContainerFile(store_path, kLogonSettingsFile, DefaultLogonSettingsLines());
  }
  std::vector<std::string> lines;
  if (ReadContainerFile(store_path, kLogonSettingsFile, &lines) == StoreStatus::kOk) {
    ParseLogonSettings(lines, &settings);
  }
  std::optional<std::string> no_splash = platform::ReadRegString(
      registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey, "NoSplash");
  // Only the exact text "1" switches the window off; an absent value or any other text leaves it
  // on.
  if (no_splash && *no_splash == "1") settings.show_information_window = false;
  return settings;
}

}  // namespace kavu
