#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavu::platform {

struct TileRect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const TileRect&) const = default;
};

inline constexpr uint32_t kTileSide = 64;

// The 64x64 tiles (smaller at the right and bottom edges) in which two 32-bit frames of
// `width` x `height` differ, row by row, and copies each changed tile from `current` into
// `previous` so that the next call compares against what was sent. `stride` is the bytes of
// one row of either frame.
std::vector<TileRect> TakeChangedTiles(const uint8_t* current, uint8_t* previous, uint32_t width,
                                       uint32_t height, size_t stride);

}  // namespace kavu::platform
