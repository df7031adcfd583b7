/*
 * Maps Windows-style paths onto host paths one component at a time. Each component that exists is
 * matched against its directory's entries without regard to case, and "." and ".." are resolved
 * along the way. Components that do not exist keep the case they were given.
 */
#include "platform/machine/path_map.h"

#include <system_error>

#include "platform/base/text.h"

namespace kavu::platform {

namespace fs = std::filesystem;

namespace {

// Only an ASCII letter followed by a colon counts, so any drive letter means the machine root.
bool HasDrive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool IsAbsoluteWindowsPath(std::string_view path) {
  return HasDrive(path) || (!path.empty() && IsSeparator(path[0]));
}

fs::path MatchComponent(const fs::path& dir, std::string_view name) {
  fs::path exact = dir / std::string(name);
  std::error_code ec;
  // symlink_status lets a dangling link still win as the exact match. If `dir` cannot be read, the
  // scan stops at once and `dir / name` is returned.
  if (fs::exists(fs::symlink_status(exact, ec))) return exact;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (EqualsNoCase(it->path().filename().string(), name)) return it->path();
  }
  return exact;
}

fs::path MapWindowsPath(std::string_view path, const fs::path& base, const fs::path& drive_root) {
  fs::path current;
  if (HasDrive(path)) {
    current = drive_root;
    path.remove_prefix(2);
  } else if (!path.empty() && path[0] == '/') {
    current = "/";
  } else if (!path.empty() && path[0] == '\\') {
    current = drive_root;
  } else {
    current = base;
  }
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !IsSeparator(path[i])) ++i;
    std::string_view part = path.substr(start, i - start);
    // Empty parts from doubled separators, such as "a\\\\b", are skipped.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      current = current.parent_path();
      continue;
    }
    // Once a component does not exist, later ones find no directory to scan, so they keep their
    // given case too.
    current = MatchComponent(current, part);
  }
  return current;
}

}  // namespace kavu::platform
