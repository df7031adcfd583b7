#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavu::platform {

// An icon picture: rows top to bottom, each pixel 0xAARRGGBB.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;
};

// The picture scaled to size x size (nearest pixel; a box average when shrinking).
IconImage ScaleIcon(const IconImage& image, int size);

// The bytes of an .ico file that holds the one picture as a 32-bit image with its mask.
// Empty for a picture of no pixels or larger than 256 x 256.
std::string EncodeIco(const IconImage& image);

}  // namespace kavu::platform
