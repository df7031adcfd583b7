/*
 * Places a user's shell folders under the machine's profiles directory, and writes and reads
 * freedesktop desktop entries and shared-mime-info packages. An Exec value is escaped twice:
 * QuoteExecArgument quotes each argument, then EscapeValue escapes the whole string. Reading
 * undoes this in reverse order, UnescapeValue in ReadDesktopEntryKeys and then ParseExecLine.
 * Every file goes through WriteFileAtomically, a temporary file renamed into place. Programs start
 * from an argument vector through SpawnDetached, and the mime cache is rebuilt by running
 * update-mime-database under a time limit.
 */
#include "platform/shell/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/desktop/child_process.h"
#include "platform/protect/data_protection.h"
#include "platform/services/detached_process.h"

extern char** environ;

namespace kavu::platform {

namespace fs = std::filesystem;

namespace {

// Refuses any name that could leave the profiles folder or reach below it: empty, ".", "..", or
// containing '/', '\\' or NUL. The set is a string_view of length 3 so the NUL is part of it; a
// plain literal would end at it.
bool IsSafeUserName(std::string_view user) {
  return !user.empty() && user != "." && user != ".." &&
         user.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// XDG_DESKTOP_DIR="$HOME/..." of user-dirs.dirs, inside the profile only.
fs::path DesktopFromUserDirs(const fs::path& profile) {
  // A missing file leaves the stream failed, so the loop never runs and the caller falls back to
  // Desktop/.
  std::ifstream in(profile / ".config" / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"$HOME/";
  while (std::getline(in, line)) {
    if (!line.starts_with(kKey) || !line.ends_with("\"")) continue;
    // Example: "$HOME/Schreibtisch" gives Schreibtisch. lexically_normal keeps a leading "..", so
    // "$HOME/../bob/Desktop" becomes "../bob/Desktop" and is refused; a bare "$HOME/" gives an
    // empty path, also refused.
    fs::path relative =
        fs::path(line.substr(kKey.size(), line.size() - kKey.size() - 1)).lexically_normal();
    // The first matching line decides, even when it is refused; later lines are never read.
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return {};
    return profile / relative;
  }
  return {};
}

// A string value of a desktop entry: backslash, newline, tab and CR escaped.
std::string EscapeValue(std::string_view text) {
  // ';' and spaces pass unchanged here; ListValue escapes ';' where it separates items.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UnescapeValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone trailing backslash is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      // An unknown escape gives the character itself, so "\\\\" yields one backslash and "\\;"
      // yields ';'.
      default:
        out += text[i];
    }
  }
  return out;
}

// A list value: each item followed by ";", with ";" inside an item escaped.
std::string ListValue(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    for (char c : EscapeValue(item)) {
      // Applied after EscapeValue, so only the item's own semicolons get a backslash. Example:
      // "a;b" becomes "a\\;b;".
      if (c == ';') out += '\\';
      out += c;
    }
    out += ';';
  }
  return out;
}

// Output only ever sits in double-quoted attributes or element text, so apostrophes need no
// escaping.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

UserShell::UserShell(const Machine& machine, std::string user)
    : machine_(machine), user_(user.empty() ? CallingUserName() : std::move(user)) {}

fs::path UserShell::ProfileDirectory() const {
  // An unsafe name gives an empty path, and FolderPath passes that on for every folder.
  if (!IsSafeUserName(user_)) return {};
  return machine_.ProfilesDirectory() / user_;
}

fs::path UserShell::FolderPath(SpecialFolder folder) const {
  fs::path profile = ProfileDirectory();
  if (profile.empty()) return {};
  switch (folder) {
    case SpecialFolder::kDesktop: {
      fs::path named = DesktopFromUserDirs(profile);
      return named.empty() ? profile / "Desktop" : named;
    }
    case SpecialFolder::kStartMenu:
    case SpecialFolder::kPrograms:
      return profile / ".local" / "share" / "applications";
    case SpecialFolder::kDataHome:
      return profile / ".local" / "share";
    case SpecialFolder::kConfigHome:
      return profile / ".config";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return {};
}

fs::path MachineShellDataDirectory(const Machine& machine) { return machine.root() / "share"; }

std::string QuoteExecArgument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    // Inside double quotes the format reserves " ` $ and \\, so each gets a backslash; '%' is
    // doubled so it is never read as a field code. Example: 100% becomes "100%%", and a"b becomes
    // "a\"b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}

std::string FormatDesktopEntry(const DesktopEntry& entry) {
  std::string exec;
  for (const std::string& argument : entry.exec) {
    if (!exec.empty()) exec += ' ';
    exec += QuoteExecArgument(argument);
  }
  // Left unquoted so the launcher still sees it as a field code.
  if (!entry.exec_field_code.empty()) exec += " " + entry.exec_field_code;
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  out += "Name=" + EscapeValue(entry.name) + "\n";
  // A comment that only repeats the name says nothing (and validators warn of it).
  if (!entry.comment.empty() && entry.comment != entry.name) {
    out += "Comment=" + EscapeValue(entry.comment) + "\n";
  }
  if (!entry.icon.empty()) out += "Icon=" + EscapeValue(entry.icon.string()) + "\n";
  // The quoted Exec text is escaped again as a string value, so every quoting backslash doubles in
  // the file: $ becomes \\$ after quoting and \\\\$ on disk.
  out += "Exec=" + EscapeValue(exec) + "\n";
  out += "Terminal=false\n";
  if (!entry.mime_types.empty()) out += "MimeType=" + ListValue(entry.mime_types) + "\n";
  if (entry.no_display) out += "NoDisplay=true\n";
  return out;
}

bool WriteFileAtomically(const fs::path& file, std::string_view text, std::string* error,
                         mode_t mode) {
  // The temporary file sits beside the target so rename stays within one filesystem and replaces
  // the target in a single step.
  std::string temp = file.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    if (error) *error = "cannot write " + file.string();
    return false;
  }
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // EINTR is retried; a zero-byte write counts as failure so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // mkstemp creates the file with mode 0600; fchmod gives it the requested mode before it becomes
  // visible.
  ok = ok && ::fchmod(fd, mode) == 0;
  // close runs even after an earlier failure, and a failed close fails the write too.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) ok = false;
  // On any failure the temporary file is removed; after a successful rename none remains.
  if (!ok) {
    ::unlink(temp.c_str());
    if (error) *error = "cannot write " + file.string();
  }
  return ok;
}

bool WriteDesktopEntry(const fs::path& file, const DesktopEntry& entry, std::string* error,
                       mode_t mode) {
  return WriteFileAtomically(file, FormatDesktopEntry(entry), error, mode);
}

std::optional<std::vector<std::pair<std::string, std::string>>> ReadDesktopEntryKeys(
    const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> keys;
  bool in_group = false;
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    // Keys come only from [Desktop Entry]; any later group header ends it, and a repeated [Desktop
    // Entry] header reopens it. Keys and values are not trimmed, and localized keys keep their
    // bracket, as in Name[de].
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      found = found || in_group;
      continue;
    }
    size_t eq = line.find('=');
    if (!in_group || eq == std::string::npos) continue;
    keys.emplace_back(line.substr(0, eq), UnescapeValue(std::string_view(line).substr(eq + 1)));
  }
  if (!found) return std::nullopt;
  return keys;
}

std::optional<std::vector<std::string>> ParseExecLine(std::string_view exec,
                                                      const std::vector<std::string>& files) {
  std::vector<std::string> argv;
  size_t i = 0;
  while (i < exec.size()) {
    // Spaces separate arguments; runs of spaces never make empty arguments.
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    if (exec[i] == '"') {
      std::string argument;
      bool closed = false;
      for (++i; i < exec.size(); ++i) {
        char c = exec[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside quotes a backslash takes the next character as it is, and "%%" becomes '%'.
        // Example: "100%%" gives 100%.
        if (c == '\\' && i + 1 < exec.size()) c = exec[++i];
        if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
        argument += c;
      }
      // A quote must be closed and followed by a space or the end. Example: "a"b is refused.
      if (!closed || (i < exec.size() && exec[i] != ' ')) return std::nullopt;
      argv.push_back(std::move(argument));
      continue;
    }
    size_t end = exec.find(' ', i);
    std::string_view word = exec.substr(i, end == std::string_view::npos ? exec.npos : end - i);
    i += word.size();
    // %f and %u add the first file only, %F and %U add every file; with no files they add nothing.
    if (word == "%f" || word == "%F" || word == "%u" || word == "%U") {
      if (word == "%f" || word == "%u") {
        if (!files.empty()) argv.push_back(files.front());
      } else {
        argv.insert(argv.end(), files.begin(), files.end());
      }
    } else if (word.size() == 2 && word[0] == '%') {
      // Other field codes stand for nothing here.
    } else if (word.find_first_of("\"`$\\%") != std::string_view::npos) {
      // Examples of refused unquoted words: a$b, or a bare %% word that is longer than two
      // characters.
      return std::nullopt;  // reserved characters outside quotes
    } else {
      argv.emplace_back(word);
    }
  }
  // A line of only spaces or dropped field codes yields no program and is refused.
  if (argv.empty()) return std::nullopt;
  return argv;
}

std::string FormatMimePackage(const std::vector<MimeType>& types) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  for (const MimeType& t : types) {
    out += "  <mime-type type=\"" + XmlEscape(t.type) + "\">\n";
    if (!t.comment.empty()) out += "    <comment>" + XmlEscape(t.comment) + "</comment>\n";
    for (const std::string& glob : t.globs) {
      out += "    <glob pattern=\"" + XmlEscape(glob) + "\"/>\n";
    }
    out += "  </mime-type>\n";
  }
  return out + "</mime-info>\n";
}

bool WriteMimePackage(const fs::path& mime_dir, std::string_view package,
                      const std::vector<MimeType>& types, std::string* error) {
  std::error_code ec;
  // The error is ignored here; a folder that cannot be made shows up as the write's failure.
  fs::create_directories(mime_dir / "packages", ec);
  return WriteFileAtomically(mime_dir / "packages" / (std::string(package) + ".xml"),
                             FormatMimePackage(types), error);
}

pid_t OpenWithArguments(const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty() || argv[0].empty()) {
    if (error) *error = "nothing to open";
    return -1;
  }
  // A name with a slash, even a relative one, is used as given, relative to the working directory.
  fs::path program =
      argv[0].find('/') != std::string::npos ? fs::path(argv[0]) : FindProgram(argv[0]);
  if (program.empty()) {
    if (error) *error = argv[0] + " was not found";
    return -1;
  }
  DetachedLaunch launch;
  launch.argv = argv;
  launch.argv[0] = program.string();
  // The child inherits this process's whole environment.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) launch.env.emplace_back(*e);
  std::error_code ec;
  launch.cwd = fs::current_path(ec);
  // An unreadable working directory falls back to "/".
  if (ec) launch.cwd = "/";
  launch.output = "/dev/null";
  return SpawnDetached(launch, error);
}

bool RefreshMimeDatabase(const fs::path& mime_dir, std::string* error) {
  fs::path tool = FindProgram("update-mime-database");
  if (tool.empty()) return true;  // a desktop without the tool reads no cache either
  ChildLaunch launch;
  launch.argv = {tool.string(), mime_dir.string()};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) launch.env.emplace_back(*e);
  std::string spawn_error;
  pid_t pid = SpawnChild(launch, &spawn_error);
  if (pid < 0) {
    if (error) *error = spawn_error;
    return false;
  }
  // Checks every 10 ms for up to 30 s; after that the child is stopped and the refresh fails.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ChildRunning(pid)) {
    if (std::chrono::steady_clock::now() > end) {
      StopChild(pid);
      if (error) *error = "update-mime-database did not end";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kavu::platform
