#pragma once

#include <QImage>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kavu::client {

// The largest picture of an icon file image held in memory (PNG or DIB entries, 1, 4, 8, 24 or
// 32 bits per pixel, with the AND mask). Nothing when any part of it lies outside `data`.
std::optional<QImage> DecodeIcon(std::span<const uint8_t> data);

// Writes that picture of the icon file image as a PNG file, beside it first and then renamed
// into place; false when the image holds no picture or the file cannot be written.
bool WritePngCopy(const std::vector<uint8_t>& icon, const std::filesystem::path& png);

}  // namespace kavu::client
