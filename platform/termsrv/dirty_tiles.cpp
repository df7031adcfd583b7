/*
 * Compares two frames in tiles of kTileSide pixels at 4 bytes each, row by row, and records each
 * tile that has a differing row. From that row down, the tile's rows are copied into `previous`,
 * so `previous` follows what the caller has sent; a zero width or height gives no tiles.
 */
#include "platform/termsrv/dirty_tiles.h"

#include <algorithm>
#include <cstring>

namespace kavu::platform {

std::vector<TileRect> TakeChangedTiles(const uint8_t* current, uint8_t* previous, uint32_t width,
                                       uint32_t height, size_t stride) {
  std::vector<TileRect> tiles;
  for (uint32_t ty = 0; ty < height; ty += kTileSide) {
    const uint32_t th = std::min(kTileSide, height - ty);
    for (uint32_t tx = 0; tx < width; tx += kTileSide) {
      const uint32_t tw = std::min(kTileSide, width - tx);
      const size_t offset = static_cast<size_t>(ty) * stride + static_cast<size_t>(tx) * 4;
      const size_t row_bytes = static_cast<size_t>(tw) * 4;
      // `first` == `th` means the tile matches. Rows above `first` already match, so copying
      // starts at `first`: if rows 0 to 9 match, rows 10 to 63 are copied.
      uint32_t first = th;
      for (uint32_t r = 0; r < th; ++r) {
        if (std::memcmp(current + offset + r * stride, previous + offset + r * stride, row_bytes) !=
            0) {
          first = r;
          break;
        }
      }
      if (first == th) continue;
      for (uint32_t r = first; r < th; ++r)
        std::memcpy(previous + offset + r * stride, current + offset + r * stride, row_bytes);
      tiles.push_back({tx, ty, tw, th});
    }
  }
  return tiles;
}

}  // namespace kavu::platform
