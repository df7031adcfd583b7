#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace kavu {

// The folders where a service looks for its diagnostic log: the running program's own folder
// and the current directory (once when they are the same).
std::vector<std::filesystem::path> ProgramFolders();

// Appends `line` whole to `file` when the file exists; never creates it. False when the file
// cannot be opened; a write that fails part-way loses the rest of the line.
bool AppendToExistingFile(const std::filesystem::path& file, std::string_view line);

}  // namespace kavu
