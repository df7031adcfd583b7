#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavu {

// The farm's configuration files in the store: names, line layouts and the rules every reader
// and writer shares. Each reader states its own defaults for missing files and lines, because
// the programs differ (a missing resource line is off in the console and on in the service).

inline constexpr std::string_view kAppsFile = "APPS.VLX";
inline constexpr std::string_view kGeneralResourcesFile = "SL_GEN.LDI";
inline constexpr std::string_view kConfigVersionFile = "SL_FLAG.CNF";
inline constexpr std::string_view kServerListFile = "BRAX_SVR.TXT";
inline constexpr std::string_view kAlternateServersFile = "ALTERNATE_SVR.TXT";

// The four files of one published application.
std::string HostsFileName(std::string_view reference);       // SL_<ref>.SIF
std::string ResourcesFileName(std::string_view reference);   // SL_<ref>.LDI
std::string ExtensionsFileName(std::string_view reference);  // SL_<ref>.XTN
std::string SessionFileName(std::string_view reference);     // SL_<ref>.SCD

// One line of APPS.VLX: it splits at its first three commas; the icon runs to the end.
struct AppEntry {
  std::string group;
  std::string reference;
  std::string description;
  std::string icon_hex;
};
AppEntry ParseAppLine(std::string_view line);
std::string FormatAppLine(const AppEntry& entry);
// The text before the first "," (the whole line without one).
std::string_view AppLineGroup(std::string_view line);
// The text after the first "," (empty without one).
std::string_view AppLineAfterGroup(std::string_view line);

// One line of SL_<ref>.SIF as the console reads it: a "," is appended when the line does not
// end with one, an empty group reads as "Everyone" and an empty maximum as "0".
struct HostEntry {
  std::string server;
  std::string command_line;
  std::string working_directory;
  std::string group;
  std::string max_sessions;
};
HostEntry ParseHostLine(std::string_view line);
std::string FormatHostLine(const HostEntry& entry);

// Whether a server name from the farm files names this server: without regard to case, by the
// whole name or by its first dot-separated label, never by a mere prefix.
bool IsOwnServerName(std::string_view server_field, std::string_view own_name);
// Whether a line of SL_<ref>.SIF is this server's: its first field is this server's name.
bool IsOwnHostLine(std::string_view line, std::string_view own_name);
// The index of the first server of the list that is this server (IsOwnServerName).
std::optional<size_t> FindOwnServer(const std::vector<std::string>& servers,
                                    std::string_view own_name);

// The five lines of an .LDI file: CPU weighting, memory, processor, page file, sessions.
inline constexpr size_t kResourceLines = 5;
using ResourceLines = std::array<std::string, kResourceLines>;
// How a reader takes a line (or the whole file) that is missing.
enum class MissingResource {
  kOff,  // the console's editor
  kOn,   // the load balancing service
};
// Pads the file's lines to five with "1" (kOn) or "" (kOff); extra lines are dropped.
ResourceLines ResourceLinesFrom(const std::vector<std::string>& file_lines,
                                MissingResource missing);
// The console counts a line as on only when it is exactly "1"; the service's factors look at
// its first character only, its gates again want the whole line to be "1".
inline bool ResourceExactlyOn(std::string_view line) { return line == "1"; }
inline bool ResourceFirstCharOn(std::string_view line) { return !line.empty() && line[0] == '1'; }

// SL_<ref>.SCD, read padded with empty lines to ten lines.
inline constexpr size_t kSessionLinesRead = 10;
struct SessionSettings {
  std::array<std::string, kSessionLinesRead> lines;

  const std::string& window_mode() const { return lines[0]; }
  const std::string& force_tls() const { return lines[1]; }
  const std::string& relay() const { return lines[2]; }
  const std::string& drives() const { return lines[3]; }
  const std::string& printers() const { return lines[4]; }
  const std::string& ports() const { return lines[5]; }
};
SessionSettings SessionSettingsFrom(const std::vector<std::string>& file_lines);
// The service's readings: the window mode digit "0" to "4" ("0" for anything else), the relay
// with ":443" appended when it holds no ":", a device flag with an empty line as "0".
char ServiceWindowMode(const SessionSettings& s);
std::string ServiceRelayAddress(const SessionSettings& s);
std::string ServiceDeviceFlags(const SessionSettings& s);
// The console stores a relay address without port with ":443" appended; empty stays empty.
std::string ConsoleRelayAddress(std::string_view typed);

// SL_FLAG.CNF.
enum class VersionChange { kDone, kMissing, kInvalid, kWriteFailed };
// Adds 1 to line 0 (a ConfigVersion) in one store transaction, keeping further lines. The file
// is never created; a missing line 0, one that is not a version and the largest version leave
// it unchanged (kInvalid).
VersionChange IncrementConfigVersion(std::string_view store_path);
// Line 0, or "n/a" when the file is missing or has no line.
std::string ReadConfigVersion(std::string_view store_path);
// A whole decimal number with an optional sign and nothing else.
std::optional<int64_t> ParseWholeNumber(std::string_view text);

// BRAX_SVR.TXT and ALTERNATE_SVR.TXT; a missing file reads as an empty list, a store that cannot
// be read throws StoreError.
std::vector<std::string> ReadServerList(std::string_view store_path);
std::vector<std::string> ReadAlternateNames(std::string_view store_path);
// Line i of the alternate names, empty beyond the end of the file.
std::string AlternateNameAt(const std::vector<std::string>& alternates, size_t index);
// The index of `name` in the list, compared without regard to case.
std::optional<size_t> FindServer(const std::vector<std::string>& servers, std::string_view name);

// The icon field: two hexadecimal digits per byte. A single digit left at the end is ignored;
// "icon data" and the empty text mean no icon.
std::vector<uint8_t> IconBytesFromHex(std::string_view hex);
std::string IconHexFromBytes(const std::vector<uint8_t>& bytes);

// "ddmmyyhhnnss." followed by `number` (0 to 9999) in decimal.
std::string FormatApplicationReference(const std::tm& local_time, int number);
// Draws references from `now` and `draw` until no SL_<ref>.SIF exists for one; gives up (empty)
// after `attempts` draws so that a broken store cannot hold the caller.
std::string ChooseApplicationReference(std::string_view store_path,
                                       const std::function<std::tm()>& now,
                                       const std::function<int()>& draw, int attempts = 1000);

}  // namespace kavu
