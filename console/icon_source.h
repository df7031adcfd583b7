#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavu::pellow {

// The largest icon file the console takes.
inline constexpr size_t kMaxIconFile = 256 * 1024;

// The icons of a file, each as a standard .ico file of one image (the one nearest to 32x32,
// deepest colour first): an .ico file holds one icon, a Windows program or library one per
// icon group. At most `limit` icons; every size and offset is checked against the file.
std::vector<std::vector<uint8_t>> IconsOfFile(const std::string& file, size_t limit = 1000);

// The icon text (upper-case hexadecimal .ico bytes) of icon number 0 of a file; empty when
// it has none.
std::string IconHexOfFile(const std::string& file);

}  // namespace kavu::pellow
