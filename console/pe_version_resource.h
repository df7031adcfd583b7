#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavu::pellow {

// The version resource of a Windows (PE) program or library, turned into the text layout of
// our own resource (see version_resource.h): its first translation and every string of every
// string table. Every offset, size and length is checked against the file and its enclosing
// block; nullopt when the file is not such a file or carries no version resource.
std::optional<std::string> ReadPeVersionResource(const std::filesystem::path& file);

}  // namespace kavu::pellow
