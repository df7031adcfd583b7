/*
 * Builds .ico files from ARGB pictures. ScaleIcon resizes a picture to a square, each output pixel
 * averaging the block of source pixels behind it. EncodeIco writes one picture as a single-image
 * icon: a 32-bit bitmap followed by a one-bit mask. Both return an empty result for a picture with
 * no pixels or with fewer stored pixels than width × height, and EncodeIco also refuses a side
 * above 256. Put16 and Put32 write every header field little-endian.
 */
#include "platform/desktop/ico_file.h"

#include <algorithm>

namespace kavu::platform {

namespace {

// Low byte first, so 0x1234 is written as 0x34 then 0x12.
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}

void Put32(std::string* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

IconImage ScaleIcon(const IconImage& image, int size) {
  IconImage out;
  if (image.width <= 0 || image.height <= 0 || size <= 0 ||
      image.argb.size() < static_cast<size_t>(image.width) * image.height) {
    return out;
  }
  out.width = out.height = size;
  out.argb.resize(static_cast<size_t>(size) * size);
  for (int y = 0; y < size; ++y) {
    int y0 = y * image.height / size;
    // The source rows are [y*h/size, (y+1)*h/size), widened to at least one row. With h=64 and
    // size=16, row 1 covers source rows 4 to 7. With h=8 and size=16, row 3 covers only source row
    // 1.
    int y1 = std::max(y0 + 1, (y + 1) * image.height / size);
    for (int x = 0; x < size; ++x) {
      int x0 = x * image.width / size;
      int x1 = std::max(x0 + 1, (x + 1) * image.width / size);
      // Each channel averaged over the source pixels this one covers.
      uint64_t sum[4] = {};
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          uint32_t p = image.argb[static_cast<size_t>(sy) * image.width + sx];
          // Channel c is counted from the low byte: 0 is blue, 1 green, 2 red and 3 alpha.
          for (int c = 0; c < 4; ++c) sum[c] += (p >> (8 * c)) & 0xFF;
        }
      }
      uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
      uint32_t p = 0;
      // Adding n/2 before dividing rounds to the nearest value: alphas 0 and 255 give (255+1)/2 =
      // 128.
      for (int c = 0; c < 4; ++c) p |= static_cast<uint32_t>((sum[c] + n / 2) / n) << (8 * c);
      out.argb[static_cast<size_t>(y) * size + x] = p;
    }
  }
  return out;
}

std::string EncodeIco(const IconImage& image) {
  const int w = image.width, h = image.height;
  if (w <= 0 || h <= 0 || w > 256 || h > 256 || image.argb.size() < static_cast<size_t>(w) * h) {
    return {};
  }
  // Each mask row has one bit per pixel and is padded to whole 32-bit words: w=20 gives 4 bytes,
  // w=33 gives 8.
  const uint32_t mask_stride = ((w + 31) / 32) * 4;
  const uint32_t pixels = static_cast<uint32_t>(w) * h * 4;
  const uint32_t mask = mask_stride * h;
  // The image holds a 40-byte header, then the colours, then the mask. For 16x16 that is 40 + 1024
  // + 64 = 1128 bytes.
  const uint32_t image_size = 40 + pixels + mask;

  std::string out;
  out.reserve(6 + 16 + image_size);
  Put16(&out, 0);  // reserved
  Put16(&out, 1);  // an icon
  Put16(&out, 1);  // one image
  // A size byte cannot hold 256, so 0 is written in its place.
  out.push_back(static_cast<char>(w == 256 ? 0 : w));
  out.push_back(static_cast<char>(h == 256 ? 0 : h));
  out.push_back(0);  // no palette
  out.push_back(0);
  Put16(&out, 1);   // planes
  Put16(&out, 32);  // bits per pixel
  Put32(&out, image_size);
  // The image starts right after the 6-byte file header and the one 16-byte directory entry.
  Put32(&out, 6 + 16);

  // The bitmap header counts the colour rows and the mask rows together.
  Put32(&out, 40);
  Put32(&out, static_cast<uint32_t>(w));
  Put32(&out, static_cast<uint32_t>(h) * 2);
  Put16(&out, 1);
  Put16(&out, 32);
  Put32(&out, 0);  // uncompressed
  Put32(&out, pixels + mask);
  Put32(&out, 0);
  Put32(&out, 0);
  Put32(&out, 0);
  Put32(&out, 0);

  // Rows bottom up, BGRA; the mask marks the pixels that are mostly transparent.
  for (int y = h - 1; y >= 0; --y) {
    // Put32 writes 0xAARRGGBB low byte first, which gives the bytes B, G, R, A.
    for (int x = 0; x < w; ++x) Put32(&out, image.argb[static_cast<size_t>(y) * w + x]);
  }
  for (int y = h - 1; y >= 0; --y) {
    std::string row(mask_stride, '\0');
    for (int x = 0; x < w; ++x) {
      if ((image.argb[static_cast<size_t>(y) * w + x] >> 24) < 0x80) {
        // Bits fill from the top bit of each byte: x=0 sets 0x80 of byte 0, and x=9 sets 0x40 of
        // byte 1.
        row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
      }
    }
    out += row;
  }
  return out;
}

}  // namespace kavu::platform
