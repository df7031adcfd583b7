#pragma once

#include <string>

namespace kavu::pellow {

// The largest icon file the console takes.
inline constexpr size_t kMaxIconFile = 256 * 1024;

// The icon text (upper-case hexadecimal .ico bytes) of a file: an .ico file is taken whole;
// other files carry none here. Empty when there is no icon.
std::string IconHexOfFile(const std::string& file);

}  // namespace kavu::pellow
