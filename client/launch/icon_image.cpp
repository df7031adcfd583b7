/*
 * Decodes an in-memory icon file into a QImage. DecodeIcon walks the directory entries, hands PNG
 * entries to Qt and the rest to DecodeDib, and keeps the entry with the most pixels. Any entry
 * that fails to decode fails the whole icon. WritePngCopy saves that picture to a ".partial" file
 * and renames it over the target.
 */
#include "client/launch/icon_image.h"

#include <algorithm>
#include <limits>

#include "platform/base/byte_reader.h"
#include "platform/base/ico_directory.h"

namespace kavu::client {
namespace {

constexpr size_t kInfoHeader = 40;
constexpr int kMaxSide = 1024;

// Rows of DIBs are padded to 4 bytes.
size_t RowBytes(int width, int bits) { return ((static_cast<size_t>(width) * bits + 31) / 32) * 4; }

std::optional<QImage> DecodeDib(std::span<const uint8_t> dib) {
  if (dib.size() < kInfoHeader) return std::nullopt;
  // Every field below lies inside the info header, which is all there.
  const platform::ByteReader info(dib);
  uint32_t header = *info.U32(0);
  int32_t width = static_cast<int32_t>(*info.U32(4));
  int32_t double_height = static_cast<int32_t>(*info.U32(8));
  uint16_t bits = *info.U16(14);
  uint32_t compression = *info.U32(16);
  uint32_t used_colours = *info.U32(32);
  // Only uncompressed DIBs whose header fits the data are taken; a header longer than 40 bytes is
  // stepped over, since the palette starts at its end.
  if (header < kInfoHeader || header > dib.size() || compression != 0) return std::nullopt;
  // The height counts the colour rows and the mask rows.
  if (width <= 0 || width > kMaxSide || double_height <= 0 || double_height % 2 != 0 ||
      double_height / 2 > kMaxSide)
    return std::nullopt;
  int height = double_height / 2;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;

  size_t at = header;
  std::span<const uint8_t> palette;
  if (bits <= 8) {
    // A zero colour count means the full palette for the depth, e.g. 16 entries at 4 bits.
    size_t colours = used_colours != 0 ? used_colours : (size_t{1} << bits);
    if (colours > (size_t{1} << bits)) return std::nullopt;
    // Each size is compared with the bytes still left rather than added to the offset, so the
    // checks cannot overflow.
    if (colours * 4 > dib.size() - at) return std::nullopt;
    palette = dib.subspan(at, colours * 4);
    at += colours * 4;
  }
  size_t colour_row = RowBytes(width, bits);
  size_t mask_row = RowBytes(width, 1);
  size_t colour_size = colour_row * height;
  if (colour_size > dib.size() - at) return std::nullopt;
  std::span<const uint8_t> colour = dib.subspan(at, colour_size);
  at += colour_size;
  // The mask may be missing from 32-bit pictures, which carry their own alpha.
  std::span<const uint8_t> mask;
  if (mask_row * height <= dib.size() - at)
    mask = dib.subspan(at, mask_row * height);
  else if (bits != 32)
    return std::nullopt;

  QImage image(width, height, QImage::Format_ARGB32);
  bool any_alpha = false;
  for (int y = 0; y < height; ++y) {
    // DIB rows are stored bottom-up, so output row y reads stored row height-1-y.
    const uint8_t* row = colour.data() + static_cast<size_t>(height - 1 - y) * colour_row;
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      QRgb pixel = 0;
      if (bits == 32) {
        const uint8_t* p = row + x * 4;
        pixel = qRgba(p[2], p[1], p[0], p[3]);
        any_alpha = any_alpha || p[3] != 0;
      } else if (bits == 24) {
        const uint8_t* p = row + x * 3;
        pixel = qRgb(p[2], p[1], p[0]);
      } else {
        size_t bit = static_cast<size_t>(x) * bits;
        // Sub-byte pixels are packed from the high bit down: at 4 bits, x = 3 sits in the low
        // nibble of byte 1.
        int index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
        // An index past the palette fails the decode rather than reading outside it.
        if (static_cast<size_t>(index) * 4 + 3 >= palette.size()) return std::nullopt;
        const uint8_t* p = palette.data() + index * 4;
        pixel = qRgb(p[2], p[1], p[0]);
      }
      out[x] = pixel;
    }
  }
  // A 32-bit picture with any nonzero alpha keeps its own alpha and ignores the mask; one whose
  // alpha is all zero falls back to the mask, or to full opacity.
  if (bits == 32 && any_alpha) return image;
  if (mask.empty()) {
    for (int y = 0; y < height; ++y) {
      auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < width; ++x) out[x] |= 0xFF000000u;
    }
    return image;
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = mask.data() + static_cast<size_t>(height - 1 - y) * mask_row;
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      // A set mask bit makes the pixel fully transparent; a clear one makes it opaque.
      bool transparent = (row[x / 8] >> (7 - x % 8)) & 1;
      out[x] = transparent ? 0 : (out[x] | 0xFF000000u);
    }
  }
  return image;
}

}  // namespace

std::optional<QImage> DecodeIcon(std::span<const uint8_t> data) {
  std::optional<std::vector<platform::IcoEntry>> entries = platform::ParseIcoDirectory(data);
  if (!entries) return std::nullopt;
  std::optional<QImage> best;
  for (const platform::IcoEntry& entry : *entries) {
    const uint32_t size = entry.size;
    std::span<const uint8_t> image_data = data.subspan(entry.offset, size);
    std::optional<QImage> image;
    static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G'};
    // Entries are told apart by the four-byte PNG signature; everything else is decoded as a DIB.
    if (size >= 4 && std::equal(kPng, kPng + 4, image_data.begin())) {
      // loadFromData takes an int length, so larger entries are refused.
      if (size > static_cast<uint32_t>(std::numeric_limits<int>::max())) return std::nullopt;
      QImage png;
      if (!png.loadFromData(image_data.data(), static_cast<int>(size), "PNG")) return std::nullopt;
      image = png.convertToFormat(QImage::Format_ARGB32);
    } else {
      image = DecodeDib(image_data);
      if (!image) return std::nullopt;
    }
    // Ties keep the earlier entry, since only a strictly larger area replaces it.
    if (!best || image->width() * image->height() > best->width() * best->height())
      best = std::move(image);
  }
  return best;
}

bool WritePngCopy(const std::vector<uint8_t>& icon, const std::filesystem::path& png) {
  std::optional<QImage> image = DecodeIcon(icon);
  if (!image) return false;
  const std::filesystem::path partial = png.string() + ".partial";
  if (!image->save(QString::fromStdString(partial.string()), "PNG")) return false;
  std::error_code ec;
  std::filesystem::rename(partial, png, ec);
  // When the rename fails, the partial file is removed and false is returned.
  if (ec) std::filesystem::remove(partial, ec);
  return !ec;
}

}  // namespace kavu::client
