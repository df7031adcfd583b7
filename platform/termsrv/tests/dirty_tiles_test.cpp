/*
 * Tests TakeChangedTiles, which compares a frame with the previous one in tiles of 64 pixels. It
 * returns the changed tiles as rectangles and copies the current frame into the previous one, so a
 * repeat call finds nothing.
 */
#include "platform/termsrv/dirty_tiles.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kavu::platform {
namespace {

struct Frame {
  uint32_t width, height;
  std::vector<uint8_t> pixels;
  // Four bytes per pixel. Set changes only a pixel's first byte, which is enough to make its tile
  // differ.
  Frame(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t{w} * h * 4, 0) {}
  size_t stride() const { return size_t{width} * 4; }
  void Set(uint32_t x, uint32_t y, uint8_t v) { pixels[y * stride() + x * 4] = v; }
};

TEST(DirtyTilesTest, FindsTheChangedTilesAndTakesThemIntoThePreviousFrame) {
  // 150x70: tiles of 64 with a 22-wide column and a 6-high row at the edges.
  struct Case {
    const char* label;
    std::vector<std::pair<uint32_t, uint32_t>> changes;
    std::vector<TileRect> want;
  };
  // Results come in tile order, not change order: the bottom-row case gives its changes right to
  // left yet expects the left tile first.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"first pixel", {{0, 0}}, {{0, 0, 64, 64}}},
      {"last pixel", {{149, 69}}, {{128, 64, 22, 6}}},
      {"tile edges", {{63, 63}, {64, 0}}, {{0, 0, 64, 64}, {64, 0, 64, 64}}},
      {"bottom row in order", {{130, 65}, {1, 66}}, {{0, 64, 64, 6}, {128, 64, 22, 6}}},
  };
  for (const Case& c : cases) {
    Frame previous(150, 70), current(150, 70);
    for (auto [x, y] : c.changes) current.Set(x, y, 0xFF);
    EXPECT_EQ(
        TakeChangedTiles(current.pixels.data(), previous.pixels.data(), 150, 70, current.stride()),
        c.want)
        << c.label;
    EXPECT_EQ(previous.pixels, current.pixels) << c.label;
    EXPECT_TRUE(
        TakeChangedTiles(current.pixels.data(), previous.pixels.data(), 150, 70, current.stride())
            .empty())
        << c.label << ": a second look finds nothing new";
  }
}

}  // namespace
}  // namespace kavu::platform
