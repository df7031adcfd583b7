#pragma once

#include <QImage>
#include <cstdint>
#include <optional>
#include <span>

namespace kavu::client {

// The largest picture of an icon file image held in memory (PNG or DIB entries, 1, 4, 8, 24 or
// 32 bits per pixel, with the AND mask). Nothing when any part of it lies outside `data`.
std::optional<QImage> DecodeIcon(std::span<const uint8_t> data);

}  // namespace kavu::client
