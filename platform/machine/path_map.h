#pragma once

#include <filesystem>
#include <string_view>

namespace kavu::platform {

// Maps a Windows-style path onto the machine's file system. "\" and "/" both separate
// components; a leading "/" is a host path, a drive letter ("C:") stands for the machine
// root, and anything else is relative to `base`. Every component that already exists is
// matched without regard to case, so "Velmgate\KAVU.TDB" and "velmgate\kavu.tdb" name one
// file; components that do not exist keep the case given.
std::filesystem::path MapWindowsPath(std::string_view path, const std::filesystem::path& base,
                                     const std::filesystem::path& drive_root);

// True when the path holds a drive letter or starts with a separator.
bool IsAbsoluteWindowsPath(std::string_view path);

// Finds the entry of `dir` whose name equals `name` without regard to case; the exact name
// wins when both exist. Returns `dir / name` when none matches.
std::filesystem::path MatchComponent(const std::filesystem::path& dir, std::string_view name);

}  // namespace kavu::platform
