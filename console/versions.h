#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kavu::pellow {

// The versions window's lines: each file's label padded to one width, then its FileVersion.
std::vector<std::string> VersionLabels(const std::filesystem::path& program_folder);

}  // namespace kavu::pellow
