#include "client/application_folder.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>

#include "client/server_list.h"
#include "platform/base/hex.h"
#include "platform/base/ico_directory.h"

namespace kavu::client {

namespace fs = std::filesystem;
using platform::Hive;

namespace {

// One build makes at most this many entries, so that a huge list ends in reasonable time.
constexpr size_t kMaxEntriesPerBuild = 4096;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// Where make_empty_dtf and the build put the folder: every location but "0" and "1" is the
// desktop itself.
enum class Location { kStartMenu, kPrograms, kDesktop };

Location ParseLocation(std::string_view value) {
  if (value == "0") return Location::kStartMenu;
  if (value == "1") return Location::kPrograms;
  return Location::kDesktop;
}

}  // namespace

std::string GetFolderLocation(platform::Registry& registry) {
  std::string value = platform::ReadRegString(registry, Hive::kLocalMachine, platform::kClientKey,
                                              kFolderLocationValue)
                          .value_or("");
  return value.empty() ? "0" : value;
}

std::string GetFolderName(platform::Registry& registry) {
  std::string value =
      platform::ReadRegString(registry, Hive::kLocalMachine, platform::kClientKey, kFolderNameValue)
          .value_or("");
  return value.empty() ? std::string(kDefaultFolderName) : value;
}

namespace {

// The next code point of well-formed UTF-8 at `at`, which moves past it; nullopt for a stray
// byte, a cut or overlong sequence, a surrogate or a value past U+10FFFF.
std::optional<char32_t> NextUtf8(std::string_view text, size_t* at) {
  const auto lead = static_cast<unsigned char>(text[*at]);
  size_t length = lead < 0x80         ? 1
                  : (lead >> 5) == 6  ? 2
                  : (lead >> 4) == 14 ? 3
                  : (lead >> 3) == 30 ? 4
                                      : 0;
  if (length == 0 || *at + length > text.size()) return std::nullopt;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[*at + i]);
    if ((c >> 6) != 2) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  *at += length;
  return cp;
}

// Letters and digits beyond ASCII, by the C library's Unicode tables.
bool IsWideLetterOrDigit(char32_t cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return utf8 != locale_t{} && iswalnum_l(static_cast<wint_t>(cp), utf8);
}

}  // namespace

bool IsValidApplicationName(std::string_view name) {
  size_t characters = 0;
  bool blank_only = true;
  for (size_t at = 0; at < name.size();) {
    std::optional<char32_t> cp = NextUtf8(name, &at);
    if (!cp) return false;
    if (*cp == ' ') {
    } else if (*cp < 0x80 ? std::isalnum(static_cast<int>(*cp)) : IsWideLetterOrDigit(*cp)) {
      blank_only = false;
    } else {
      return false;
    }
    ++characters;
  }
  return characters >= 1 && characters <= 60 && !blank_only;
}

bool IsValidExtension(std::string_view ext) {
  if (ext.empty() || ext.size() > 6) return false;
  // Anything else could end the mime type or the glob that the extension becomes.
  return std::all_of(ext.begin(), ext.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '-';
  });
}

std::string ExtensionMimeType(std::string_view ext) { return "application/x-kavu-" + Lower(ext); }

std::optional<std::vector<uint8_t>> HexToIcon(std::string_view hex) {
  std::optional<std::vector<uint8_t>> bytes = platform::BytesFromHex(hex);
  if (!bytes) return std::nullopt;
  // Every image's data lies inside the file, after the directory.
  auto entries = platform::ParseIcoDirectory(*bytes);
  if (!entries) return std::nullopt;
  for (const platform::IcoEntry& e : *entries) {
    if (e.offset < platform::IcoDirectoryBytes(entries->size())) return std::nullopt;
  }
  return bytes;
}

std::string LaunchFileText(std::string_view server, std::string_view key) {
  return "*GETBEST*\r\n" + std::string(server) + "\r\n" + std::string(key) + "\r\n";
}

ApplicationFolder::ApplicationFolder(FarmCommandClient& client, platform::Registry& registry,
                                     const platform::Machine& machine, const ClientLog& log,
                                     const platform::UserShell& shell, fs::path program)
    : client_(client),
      registry_(registry),
      machine_(machine),
      log_(log),
      shell_(shell),
      program_(std::move(program)) {}

void ApplicationFolder::ShowMessage(MessageKind kind, std::string_view text) const {
  if (notify_) notify_(kind, text);
}

void ApplicationFolder::Pause() const {
  if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
}

fs::path ApplicationFolder::BaseFolder() const {
  Location location = ParseLocation(GetFolderLocation(registry_));
  std::string_view value = location == Location::kStartMenu  ? "Start Menu"
                           : location == Location::kPrograms ? "Programs"
                                                             : "Desktop";
  platform::SpecialFolder folder =
      location == Location::kStartMenu  ? platform::SpecialFolder::kStartMenu
      : location == Location::kPrograms ? platform::SpecialFolder::kPrograms
                                        : platform::SpecialFolder::kDesktop;
  // The user's own setting first; a missing one takes the shell's folder.
  std::optional<std::string> named =
      platform::ReadRegString(registry_, Hive::kCurrentUser, kShellFoldersKey, value);
  if (!named) return shell_.FolderPath(folder);
  if (named->empty()) return {};
  fs::path mapped = machine_.MapPath(*named, shell_.ProfileDirectory()).lexically_normal();
  // An emulated machine keeps all it writes below its root.
  if (!machine_.config().host) {
    fs::path inside = mapped.lexically_relative(machine_.root().lexically_normal());
    if (inside.empty() || *inside.begin() == "..") {
      log_.AddToLog("The shell folder " + *named + " is outside this machine");
      return {};
    }
  }
  return mapped;
}

fs::path ApplicationFolder::Folder(const fs::path& base) const {
  if (ParseLocation(GetFolderLocation(registry_)) == Location::kDesktop) return base;
  return base / GetFolderName(registry_);
}

FolderOutcome ApplicationFolder::BuildApplicationFolder(std::string_view user,
                                                        std::string_view domain) {
  log_.AddToLog("Remove old file associations");
  Remove_old_assocs();
  log_.AddToLog("Build_server_list");
  std::vector<std::string> servers = Build_server_list(registry_);
  fs::path base = BaseFolder();
  if (base.empty()) {
    log_.AddToLog("No base folder for the shortcuts: nothing built");
    return FolderOutcome::kNoBase;
  }
  log_.AddToLog("Empty folder for shortcuts");
  make_empty_dtf(base);
  fs::path folder = Folder(base);
  log_.AddToLog("Folder location is " + folder.string());

  size_t named = 0;
  for (const std::string& s : servers) named += s.empty() ? 0 : 1;
  if (named == 0) {
    if (!silent_) ShowMessage(MessageKind::kInformation, kConfigureMessage);
    return FolderOutcome::kNoServers;
  }
  size_t failed = 0;
  for (const std::string& s : servers) {
    if (s.empty()) continue;
    log_.AddToLog("Will query server " + s);
    Pause();
    std::string command = farm::XtnListRequest(user, domain);
    log_.AddToLog("Command to send is " + command);
    std::string reply = client_.SendRequest(s, command);
    log_.AddToLog("Result of command = " + reply);
    if (silent_ && reply == kErrInvalidSharedKey) {
      ShowMessage(MessageKind::kError, kSharedKeyMessage);
      return FolderOutcome::kSharedKeyRefused;
    }
    if (reply.empty()) continue;
    if (reply[0] == '*') {
      log_.AddToLog("Move onto next server");
      ++failed;
      continue;
    }
    log_.AddToLog("Process result");
    Rebuild_Server_List(client_, registry_, log_, s);
    ProcessReply(std::move(reply), s, folder);
    return FolderOutcome::kBuilt;
  }
  if (failed == named && !silent_) ShowMessage(MessageKind::kWarning, kAllFailedMessage);
  return FolderOutcome::kNoReply;
}

void ApplicationFolder::ProcessReply(std::string reply, std::string_view server,
                                     const fs::path& folder) {
  if (!reply.empty() && reply.back() == '\0') reply.pop_back();
  if (reply.empty() || reply.back() != '|') reply += '|';
  log_.AddToLog("Line to process is - " + reply);
  std::vector<platform::MimeType> types;
  size_t start = 0;
  size_t entries = 0, skipped = 0;
  for (size_t bar; (bar = reply.find('|', start)) != std::string::npos; start = bar + 1) {
    if (bar == start) continue;
    if (entries == kMaxEntriesPerBuild) {
      ++skipped;
      continue;
    }
    ++entries;
    Pause();
    ProcessEntry(std::string_view(reply).substr(start, bar - start), server, folder, &types);
  }
  if (skipped > 0) {
    log_.AddToLog("The list holds more than " + std::to_string(kMaxEntriesPerBuild) +
                  " applications: " + std::to_string(skipped) + " further ones were not built");
  }
  if (types.empty()) return;
  std::string error;
  if (!platform::WriteMimePackage(shell_.MimeDirectory(), kApplicationsMimePackage, types,
                                  &error)) {
    log_.AddToLog("Cannot write the file types: " + error);
  } else if (!platform::RefreshMimeDatabase(shell_.MimeDirectory(), &error)) {
    log_.AddToLog("Cannot refresh the file types: " + error);
  }
}

void ApplicationFolder::ProcessEntry(std::string_view entry, std::string_view server,
                                     const fs::path& folder,
                                     std::vector<platform::MimeType>* types) {
  size_t first = entry.find(',');
  size_t second = first == std::string_view::npos ? first : entry.find(',', first + 1);
  if (second == std::string_view::npos) {
    if (!entry.empty())
      log_.AddToLog("Refused entry without a name and icon: " + std::string(entry));
    return;
  }
  std::string key(entry.substr(0, first));
  std::string name(entry.substr(first + 1, second - first - 1));
  std::string_view rest = entry.substr(second + 1);
  log_.AddToLog("Working on line " + std::string(rest));
  if (!IsValidApplicationName(name) || key.empty() ||
      key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    log_.AddToLog("Refused application name or key: " + name);
    return;
  }
  std::string_view hex = rest;
  std::vector<std::string> extensions;
  if (size_t comma = rest.find(','); comma != std::string_view::npos) {
    hex = rest.substr(0, comma);
    std::string list(rest.substr(comma + 1));
    if (list.empty() || list.back() != ',') list += ',';
    size_t from = 0;
    for (size_t c; (c = list.find(',', from)) != std::string::npos; from = c + 1) {
      std::string ext = list.substr(from, c - from);
      if (ext.empty()) continue;
      if (!IsValidExtension(ext)) {
        log_.AddToLog("Refused extension " + ext + " of " + name);
        continue;
      }
      extensions.push_back(ext);
    }
  }

  fs::path resources = folder / kResourcesFolder;
  fs::path resource_base = resources / name;
  fs::path icon = resources / (name + ".ico");
  fs::path launch = resources / (name + ".TAVIK");
  std::string error;
  fs::path shown;  // what the entries point at
  if (std::optional<std::vector<uint8_t>> bytes = HexToIcon(hex)) {
    std::string text(bytes->begin(), bytes->end());
    if (!platform::WriteFileAtomically(icon, text, &error)) {
      log_.AddToLog("Cannot write the icon: " + error);
      icon.clear();
    }
    shown = icon;
    const fs::path png = resources / (name + ".png");
    if (!icon.empty() && png_copy_) {
      if (png_copy_(*bytes, png)) {
        shown = png;
      } else {
        log_.AddToLog("Cannot write a PNG copy of the icon of " + name);
      }
    }
  } else {
    if (!hex.empty()) log_.AddToLog("The icon of " + name + " is no icon");
    icon.clear();
  }
  if (!platform::WriteFileAtomically(launch, LaunchFileText(server, key), &error)) {
    log_.AddToLog("Cannot write the launch file: " + error);
  }
  std::vector<std::string> mime_types;
  for (const std::string& ext : extensions) {
    mime_types.push_back(ExtensionMimeType(ext));
    types->push_back({mime_types.back(), "Kavu ." + ext + " handler", {"*." + ext}});
  }
  std::string file_name = name + std::string(kShortcutExtension);
  CreateShortcut(launch, folder / file_name, shown, name, mime_types, false);
  CreateShortcut(launch, resources / (std::string(kMarkerPrefix) + file_name), shown, name,
                 mime_types, true);
  for (const std::string& ext : extensions) AddFileAssociation(resource_base, ext);
}

bool ApplicationFolder::CreateShortcut(const fs::path& target, const fs::path& link,
                                       const fs::path& icon, std::string_view description,
                                       const std::vector<std::string>& mime_types, bool marker) {
  platform::DesktopEntry entry;
  entry.name = std::string(description);
  entry.comment = std::string(description);
  entry.icon = icon;
  entry.exec = {program_.string(), "RDP", target.string()};
  entry.exec_field_code = "%f";
  entry.mime_types = mime_types;
  // A marker only says that the entry of the same name was made here; menus skip it.
  entry.no_display = marker;
  std::string error;
  // Desktops launch an entry from the desktop folder only when it is executable.
  if (!platform::WriteDesktopEntry(link, entry, &error, marker ? 0644 : 0755)) {
    log_.AddToLog("Cannot write the shortcut: " + error);
    return false;
  }
  return true;
}

bool ApplicationFolder::WriteKey(std::string_view key, std::string_view value) {
  std::string path = std::string(kUserClassesKey) + "\\" + std::string(key);
  platform::RegResult r = platform::WriteRegString(registry_, Hive::kCurrentUser, path, "", value);
  if (r != platform::kErrorSuccess) {
    log_.AddToLog("Cannot write HKCU\\" + path + " (registry error " + std::to_string(r) + ")");
  }
  return r == platform::kErrorSuccess;
}

void ApplicationFolder::AddFileAssociation(const fs::path& resource_base, std::string_view ext) {
  std::string handler = "TAVIK." + std::string(ext);
  fs::path launch = resource_base.string() + ".TAVIK";
  // The icon's own name, so that the value names a file that exists.
  fs::path icon = resource_base.string() + ".ico";
  WriteKey(handler, "Kavu ." + std::string(ext) + " handler");
  WriteKey(handler + "\\Shell\\Open\\Command",
           Quoted(program_) + " RDP " + Quoted(launch) + " \"%1\"");
  WriteKey(handler + "\\DefaultIcon", icon.string() + ",0");
  WriteKey("." + std::string(ext), handler);
}

void ApplicationFolder::Remove_old_assocs() {
  log_.AddToLog("Remove_old_assocs");
  std::vector<std::string> names;
  if (registry_.EnumKeys(Hive::kCurrentUser, kUserClassesKey, &names) != platform::kErrorSuccess) {
    return;
  }
  log_.AddToLog("Opened HKCU\\SOFTWARE\\Classes and retrieved " + std::to_string(names.size()) +
                " subkeys");
  for (const std::string& name : names) {
    log_.AddToLog("Checking " + name);
    if (!name.starts_with("TAVIK.")) continue;
    log_.AddToLog("Removing " + name);
    std::string classes = std::string(kUserClassesKey) + "\\";
    registry_.DeleteTree(Hive::kCurrentUser, classes + name);
    std::string ext_key = name.substr(name.find('.'));
    log_.AddToLog("Removing " + ext_key + " (if exists)");
    // Only while the extension still points at this handler: another program may own it now.
    std::optional<std::string> owner =
        platform::ReadRegString(registry_, Hive::kCurrentUser, classes + ext_key, "");
    if (owner && *owner == name) registry_.DeleteTree(Hive::kCurrentUser, classes + ext_key);
  }
  std::error_code ec;
  fs::path package =
      shell_.MimeDirectory() / "packages" / (std::string(kApplicationsMimePackage) + ".xml");
  if (fs::remove(package, ec)) {
    std::string error;
    if (!platform::RefreshMimeDatabase(shell_.MimeDirectory(), &error)) {
      log_.AddToLog("Cannot refresh the file types: " + error);
    }
  }
}

void ApplicationFolder::make_empty_dtf(const fs::path& base) {
  std::error_code ec;
  log_.AddToLog("make_empty_dtf @ " + base.string());
  log_.AddToLog("current dir = " + fs::current_path(ec).string());
  fs::path folder = Folder(base);
  std::string sub = folder == base ? "" : GetFolderName(registry_);
  log_.AddToLog("Working on folder " + sub);
  if (!sub.empty()) log_.AddToLog("mkdir " + folder.string());
  fs::create_directories(folder, ec);
  fs::path resources = folder / kResourcesFolder;
  log_.AddToLog("mkdir " + resources.string());
  fs::create_directories(resources, ec);
  // The leading dot hides the folder on this desktop.
  log_.AddToLog("Folder structure created");

  log_.AddToLog("Remove .resources\\KAVU-*.* entries");
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    log_.AddToLog("sr.name = " + name);
    if (!e.is_directory(ec) && fs::exists(resources / (std::string(kMarkerPrefix) + name), ec)) {
      fs::remove(e.path(), ec);
    }
  }
  log_.AddToLog("Remove .resources entries");
  for (const fs::directory_entry& e : fs::directory_iterator(resources, ec)) {
    log_.AddToLog("sr.name = " + e.path().filename().string());
    if (!e.is_directory(ec)) fs::remove(e.path(), ec);
  }
}

void ApplicationFolder::EmptyShortcutFolder() {
  fs::path base = BaseFolder();
  if (base.empty()) {
    log_.AddToLog("No base folder for the shortcuts: nothing emptied");
    return;
  }
  make_empty_dtf(base);
  Remove_old_assocs();
}

}  // namespace kavu::client
