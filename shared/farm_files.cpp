/*
 * Names, parses and formats the lines of the farm's configuration files, and reads and updates
 * them through the container store. Parsing splits at commas with NextField, fills in the defaults
 * the layouts call for, and never fails; formatting joins the fields again. Server names are
 * matched without regard to case. Store reads go through ReadContainerFileOrThrow or
 * ReadContainerFile, the version increment runs as one UpdateContainerFile transaction, and
 * reference choice probes the store for a free hosts file name.
 */
#include "shared/farm_files.h"

#include <cstdio>
#include <limits>

#include "platform/base/hex.h"
#include "platform/base/text.h"
#include "shared/config_version.h"
#include "shared/db_file_container.h"
#include "shared/mycrypt.h"

namespace kavu {

namespace {

// Splits off the text up to the next "," and moves `rest` past it; without a "," the whole
// rest is the field and `rest` becomes empty.
std::string_view NextField(std::string_view& rest) {
  // For "a,b" the field is "a" and rest becomes "b"; for "b" the field is "b" and rest becomes
  // empty, so further calls return empty fields.
  size_t comma = rest.find(',');
  std::string_view field = rest.substr(0, comma);
  rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  return field;
}

// A missing file or store reads as empty; a store that cannot be read throws StoreError, so
// that a failed read never passes for an empty file.
std::vector<std::string> ReadOrEmpty(std::string_view store_path, std::string_view name) {
  std::vector<std::string> lines;
  // A false answer means the file or the store is missing; the lines are cleared so that the
  // result is empty even then.
  if (!ReadContainerFileOrThrow(store_path, name, &lines)) lines.clear();
  return lines;
}

}  // namespace

std::string HostsFileName(std::string_view reference) {
  return "SL_" + std::string(reference) + ".SIF";
}
std::string ResourcesFileName(std::string_view reference) {
  return "SL_" + std::string(reference) + ".LDI";
}
std::string ExtensionsFileName(std::string_view reference) {
  return "SL_" + std::string(reference) + ".XTN";
}
std::string SessionFileName(std::string_view reference) {
  return "SL_" + std::string(reference) + ".SCD";
}

AppEntry ParseAppLine(std::string_view line) {
  AppEntry entry;
  std::string_view rest = line;
  entry.group = NextField(rest);
  entry.reference = NextField(rest);
  entry.description = NextField(rest);
  // The icon takes everything after the third comma, commas included; a line with fewer commas
  // leaves the later fields empty.
  entry.icon_hex = rest;
  return entry;
}

std::string FormatAppLine(const AppEntry& entry) {
  return entry.group + "," + entry.reference + "," + entry.description + "," + entry.icon_hex;
}

std::string_view AppLineGroup(std::string_view line) { return line.substr(0, line.find(',')); }

std::string_view AppLineAfterGroup(std::string_view line) {
  size_t comma = line.find(',');
  return comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
}

HostEntry ParseHostLine(std::string_view line) {
  std::string text(line);
  // Trace for "srv,cmd,dir": it becomes "srv,cmd,dir,", the fields fill up to the directory, and
  // the empty group and maximum become "Everyone" and "0". The fields are std::string, so they
  // outlive the local copy that the views point into.
  if (text.empty() || text.back() != ',') text += ',';
  std::string_view rest = text;
  HostEntry entry;
  entry.server = NextField(rest);
  entry.command_line = NextField(rest);
  entry.working_directory = NextField(rest);
  entry.group = NextField(rest);
  entry.max_sessions = NextField(rest);
  if (entry.group.empty()) entry.group = "Everyone";
  if (entry.max_sessions.empty()) entry.max_sessions = "0";
  return entry;
}

std::string FormatHostLine(const HostEntry& entry) {
  return entry.server + "," + entry.command_line + "," + entry.working_directory + "," +
         entry.group + "," + entry.max_sessions;
}

bool IsOwnServerName(std::string_view server_field, std::string_view own_name) {
  // An empty own name matches nothing, not even an empty server field.
  if (own_name.empty()) return false;
  if (platform::EqualsNoCase(server_field, own_name)) return true;
  // For the own name "WEB01", "web01.corp" matches by its first label, while "web011" and
  // "web01x.corp" do not.
  size_t dot = server_field.find('.');
  return dot != std::string_view::npos &&
         platform::EqualsNoCase(server_field.substr(0, dot), own_name);
}

bool IsOwnHostLine(std::string_view line, std::string_view own_name) {
  return IsOwnServerName(line.substr(0, line.find(',')), own_name);
}

std::optional<size_t> FindOwnServer(const std::vector<std::string>& servers,
                                    std::string_view own_name) {
  for (size_t i = 0; i < servers.size(); ++i) {
    if (IsOwnServerName(servers[i], own_name)) return i;
  }
  return std::nullopt;
}

ResourceLines ResourceLinesFrom(const std::vector<std::string>& file_lines,
                                MissingResource missing) {
  ResourceLines lines;
  for (size_t i = 0; i < kResourceLines; ++i) {
    if (i < file_lines.size()) {
      lines[i] = file_lines[i];
    } else {
      // A file of three lines read with kOn gives its three lines followed by "1", "1"; with kOff
      // the last two lines are empty.
      lines[i] = missing == MissingResource::kOn ? "1" : "";
    }
  }
  return lines;
}

SessionSettings SessionSettingsFrom(const std::vector<std::string>& file_lines) {
  SessionSettings s;
  for (size_t i = 0; i < kSessionLinesRead && i < file_lines.size(); ++i)
    s.lines[i] = file_lines[i];
  return s;
}

char ServiceWindowMode(const SessionSettings& s) {
  const std::string& line = s.window_mode();
  if (!line.empty() && line[0] >= '0' && line[0] <= '4') return line[0];
  return '0';
}

std::string ServiceRelayAddress(const SessionSettings& s) {
  std::string relay = s.relay();
  // Unlike ConsoleRelayAddress, this turns an empty relay line into ":443".
  if (relay.find(':') == std::string::npos) relay += ":443";
  return relay;
}

std::string ServiceDeviceFlags(const SessionSettings& s) {
  std::string flags;
  // One flag per line, joined in the order drives, printers, ports: the lines "1", "" and "0" give
  // "100". A line longer than one character is copied whole.
  for (const std::string* line : {&s.drives(), &s.printers(), &s.ports()}) {
    flags += line->empty() ? "0" : *line;
  }
  return flags;
}

std::string ConsoleRelayAddress(std::string_view typed) {
  std::string relay(typed);
  if (!relay.empty() && relay.find(':') == std::string::npos) relay += ":443";
  return relay;
}

std::optional<int64_t> ParseWholeNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  // Empty text and a lone sign give no number.
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Refuses the next digit once value exceeds (max - 9) / 10, so that the next step can never
    // overflow; numbers at the very top of the int64 range are refused as well.
    if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

VersionChange IncrementConfigVersion(std::string_view store_path) {
  VersionChange result = VersionChange::kWriteFailed;
  // The lambda records why it gave up, and any status other than kOk returns that reason. The
  // result stays kWriteFailed when change never ran or its accepted lines were not committed.
  StoreStatus committed = UpdateContainerFile(store_path, kConfigVersionFile,
                                              [&](std::vector<std::string>& lines, bool exists) {
                                                if (!exists) {
                                                  result = VersionChange::kMissing;
                                                  return false;
                                                }
                                                std::optional<ConfigVersion> next;
                                                if (!lines.empty()) {
                                                  if (auto version = ParseConfigVersion(lines[0]))
                                                    next = NextConfigVersion(*version);
                                                }
                                                if (!next) {
                                                  result = VersionChange::kInvalid;
                                                  return false;
                                                }
                                                lines[0] = FormatConfigVersion(*next);
                                                return true;
                                              });
  if (committed == StoreStatus::kOk) return VersionChange::kDone;
  return result;
}

std::string ReadConfigVersion(std::string_view store_path) {
  std::vector<std::string> lines;
  // Any failure, not only a missing file, reads as "n/a".
  if (ReadContainerFile(store_path, kConfigVersionFile, &lines) != StoreStatus::kOk ||
      lines.empty()) {
    return "n/a";
  }
  return lines[0];
}

std::vector<std::string> ReadServerList(std::string_view store_path) {
  return ReadOrEmpty(store_path, kServerListFile);
}

std::vector<std::string> ReadAlternateNames(std::string_view store_path) {
  return ReadOrEmpty(store_path, kAlternateServersFile);
}

std::string AlternateNameAt(const std::vector<std::string>& alternates, size_t index) {
  return index < alternates.size() ? alternates[index] : std::string();
}

std::optional<size_t> FindServer(const std::vector<std::string>& servers, std::string_view name) {
  for (size_t i = 0; i < servers.size(); ++i) {
    if (platform::EqualsNoCase(servers[i], name)) return i;
  }
  return std::nullopt;
}

std::vector<uint8_t> IconBytesFromHex(std::string_view hex) {
  if (hex == "icon data") return {};
  // A last single digit is left out.
  const std::string bytes = HexBytes(hex.substr(0, hex.size() - hex.size() % 2));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string IconHexFromBytes(const std::vector<uint8_t>& bytes) {
  return platform::HexFromBytes(bytes);
}

std::string FormatApplicationReference(const std::tm& t, int number) {
  char text[32];
  // Each field has two digits. tm_mon counts from 0 and gets 1 added; tm_year counts from 1900, so
  // % 100 keeps its last two digits (124 gives "24"). The buffer holds the twelve digits, the dot
  // and any int.
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d.%d", t.tm_mday % 100,
                (t.tm_mon + 1) % 100, t.tm_year % 100, t.tm_hour % 100, t.tm_min % 100,
                t.tm_sec % 100, number);
  return text;
}

std::string ChooseApplicationReference(std::string_view store_path,
                                       const std::function<std::tm()>& now,
                                       const std::function<int()>& draw, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    std::string reference = FormatApplicationReference(now(), draw());
    // Only kMissing marks a free reference. With kNoStore or a store failure the loop keeps
    // drawing, so such a store uses up all attempts and the empty reference is returned.
    if (ContainerFileExists(store_path, HostsFileName(reference)) == StoreStatus::kMissing) {
      return reference;
    }
  }
  return std::string();
}

}  // namespace kavu
