#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kavu::platform {

// One image named by an .ico file's directory (ICONDIRENTRY).
struct IcoEntry {
  uint8_t width = 0;  // 0 stands for 256
  uint8_t height = 0;
  uint8_t colours = 0;
  uint16_t planes = 0;
  uint16_t bit_count = 0;
  uint32_t size = 0;    // bytes of the image
  uint32_t offset = 0;  // from the start of the file
};

constexpr size_t kIcoHeaderBytes = 6;
constexpr size_t kIcoEntryBytes = 16;

// Where the images may start: after the header and `count` entries.
constexpr size_t IcoDirectoryBytes(size_t count) {
  return kIcoHeaderBytes + count * kIcoEntryBytes;
}

// The entries of an .ico file: reserved 0, type 1, 1 to `max_images` entries all inside the
// file, each image of at least one byte and all inside the file; nullopt otherwise.
std::optional<std::vector<IcoEntry>> ParseIcoDirectory(std::string_view file,
                                                       size_t max_images = 0xFFFF);
std::optional<std::vector<IcoEntry>> ParseIcoDirectory(std::span<const uint8_t> file,
                                                       size_t max_images = 0xFFFF);

}  // namespace kavu::platform
