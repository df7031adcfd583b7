#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"

namespace kavu::platform {

// The folders of a user's profile that the shell names, on the XDG layout below the profile
// (profiles/<user>): menus read .desktop entries from the data folder's applications/, so the
// start menu and the programs folder are both that folder.
enum class SpecialFolder { kDesktop, kStartMenu, kPrograms, kDataHome, kConfigHome };

class UserShell {
 public:
  // `user` empty: the calling user.
  explicit UserShell(const Machine& machine, std::string user = "");

  const std::string& user() const { return user_; }
  // Empty when the user name could leave the profiles folder.
  std::filesystem::path ProfileDirectory() const;
  // The folder's place; the desktop is XDG_DESKTOP_DIR of the profile's user-dirs.dirs when it
  // names one inside the profile, else Desktop/. Empty when the profile is.
  std::filesystem::path FolderPath(SpecialFolder folder) const;
  std::filesystem::path MimeDirectory() const {
    return FolderPath(SpecialFolder::kDataHome) / "mime";
  }

 private:
  const Machine& machine_;
  std::string user_;
};

// Machine-wide shell data (types and handlers for every user): share/ below the machine root.
std::filesystem::path MachineShellDataDirectory(const Machine& machine);

// A freedesktop desktop entry of type Application.
struct DesktopEntry {
  std::string name;
  std::string comment;
  std::filesystem::path icon;     // absolute; empty: the desktop's default icon
  std::vector<std::string> exec;  // the program (full path) and its arguments, each quoted
  std::string exec_field_code;    // appended unquoted, e.g. "%f"; empty for none
  std::vector<std::string> mime_types;
  bool no_display = false;
};

// The entry's text; field values are escaped as the format asks.
std::string FormatDesktopEntry(const DesktopEntry& entry);
// One Exec argument in double quotes, with the characters the format reserves escaped.
std::string QuoteExecArgument(std::string_view argument);
// Writes the entry beside its final name and renames it into place.
bool WriteDesktopEntry(const std::filesystem::path& file, const DesktopEntry& entry,
                       std::string* error = nullptr, mode_t mode = 0644);
// The keys of a desktop entry's [Desktop Entry] group, values unescaped; nullopt when the file
// cannot be read or has no such group.
std::optional<std::vector<std::pair<std::string, std::string>>> ReadDesktopEntryKeys(
    const std::filesystem::path& file);
// The argument vector of an Exec value (already unescaped as a string value), with `files`
// in place of %f / %F and other field codes dropped; nullopt for a malformed line.
std::optional<std::vector<std::string>> ParseExecLine(std::string_view exec,
                                                      const std::vector<std::string>& files = {});

// A shared-mime-info type: its name ("text/x-thing"), comment and globs ("*.thing").
struct MimeType {
  std::string type;
  std::string comment;
  std::vector<std::string> globs;
};

// A mime-info package holding the types.
std::string FormatMimePackage(const std::vector<MimeType>& types);
// Writes `packages_dir`/<package>.xml (atomically).
bool WriteMimePackage(const std::filesystem::path& mime_dir, std::string_view package,
                      const std::vector<MimeType>& types, std::string* error = nullptr);

// Compiles the mime folder's packages into the cache desktops read (update-mime-database, at
// most 30 s); true when there is no such tool.
bool RefreshMimeDatabase(const std::filesystem::path& mime_dir, std::string* error = nullptr);

// Writes `text` beside `file` and renames it into place, so readers see the old or the new file.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view text,
                         std::string* error = nullptr, mode_t mode = 0644);

// Starts a program or a document's opener with an argument vector, never through a shell:
// argv[0] without a "/" is looked up as FindProgram does. Returns the pid, or -1 with `error` set.
pid_t OpenWithArguments(const std::vector<std::string>& argv, std::string* error = nullptr);

}  // namespace kavu::platform
