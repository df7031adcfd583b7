/*
 * Reads the icons of a file and repackages each one as an .ico holding one image. A file no larger
 * than kMaxIconFile is first tried as an .ico file. If it is not one, or is too large, it is
 * opened as a PE file, whose icon images are mapped by resource id and then looked up from each
 * group icon entry. Best picks one image for each icon.
 */
#include "console/icon_source.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "console/pe_resources.h"
#include "platform/base/byte_reader.h"
#include "platform/base/ico_directory.h"
#include "shared/farm_files.h"

namespace kavu::pellow {
namespace {

// The most images accepted from one .ico directory or one group icon.
constexpr size_t kMaxImages = 256;

// One image of an icon: its directory fields and its bytes.
struct IconImage {
  uint8_t width = 0;  // 0 stands for 256
  uint8_t height = 0;
  uint8_t colors = 0;
  uint16_t planes = 0;
  uint16_t bit_count = 0;
  std::string data;
};

// Values are written little-endian, as the .ico format stores them.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v & 0xFFFF));
  Put16(b, static_cast<uint16_t>(v >> 16));
}

// The image a 32x32 icon view would take: 32x32 first, then the deepest colour, then the
// first in the file.
const IconImage* Best(const std::vector<IconImage>& images) {
  const IconImage* best = nullptr;
  auto score = [](const IconImage& i) {
    // 1 << 16 is larger than any 16-bit bit count, so a 32x32 image always wins. For example, a
    // 32x32 4-bit image scores 65540 and a 48x48 32-bit image scores 32. Ties keep the earlier
    // image.
    return (i.width == 32 && i.height == 32 ? 1 << 16 : 0) + i.bit_count;
  };
  for (const IconImage& image : images) {
    if (best == nullptr || score(image) > score(*best)) best = &image;
  }
  return best;
}

std::vector<uint8_t> SingleImageIco(const IconImage& image) {
  std::vector<uint8_t> b;
  // The 6-byte header is reserved 0, type 1 (icon) and one image. The 16-byte entry follows, so
  // the data starts at offset 6 + 16 = 22.
  Put16(b, 0);
  Put16(b, 1);
  Put16(b, 1);
  b.push_back(image.width);
  b.push_back(image.height);
  b.push_back(image.colors);
  b.push_back(0);
  Put16(b, image.planes);
  Put16(b, image.bit_count);
  Put32(b, static_cast<uint32_t>(image.data.size()));
  Put32(b, 22);
  b.insert(b.end(), image.data.begin(), image.data.end());
  return b;
}

// The fields a group icon's entry begins with (size, colours, planes, bits).
std::optional<IconImage> EntryHead(const platform::ByteReader& b, uint64_t entry) {
  // The first 4 bytes of an entry hold width, height, colour count and a reserved byte. Planes are
  // at offset 4 and the bit count at offset 6.
  auto sizes = b.U32(entry);
  auto planes = b.U16(entry + 4);
  auto bits = b.U16(entry + 6);
  if (!sizes || !planes || !bits) return std::nullopt;
  return IconImage{static_cast<uint8_t>(*sizes & 0xFF),
                   static_cast<uint8_t>(*sizes >> 8 & 0xFF),
                   static_cast<uint8_t>(*sizes >> 16 & 0xFF),
                   *planes,
                   *bits,
                   {}};
}

// An .ico file's images; nullopt when it is not one.
std::optional<std::vector<IconImage>> IcoImages(std::string_view file) {
  std::optional<std::vector<platform::IcoEntry>> entries =
      platform::ParseIcoDirectory(file, kMaxImages);
  if (!entries) return std::nullopt;
  std::vector<IconImage> images;
  for (const platform::IcoEntry& e : *entries) {
    images.push_back({e.width, e.height, e.colours, e.planes, e.bit_count,
                      std::string(file.substr(e.offset, e.size))});
  }
  return images;
}

// The icon groups of a PE file, each with the images it names.
std::vector<std::vector<IconImage>> PeIconGroups(const PeResources& resources, size_t limit) {
  std::map<uint32_t, std::string> images;
  for (PeResources::Entry& e :
       resources.OfType(PeResources::kIconType, 4096, static_cast<uint32_t>(kMaxIconFile))) {
    // Entries without a numeric id cannot be named by a group and are skipped. A later entry with
    // the same id replaces an earlier one.
    if (e.id) images[*e.id] = std::move(e.data);
  }
  std::vector<std::vector<IconImage>> groups;
  for (const PeResources::Entry& g :
       resources.OfType(PeResources::kGroupIconType, limit, 64 * 1024)) {
    const platform::ByteReader group(g.data);
    auto count = group.U16(4);
    // A group is skipped unless its header reads reserved 0, type 1 and an image count of at most
    // kMaxImages.
    if (group.U16(0) != 0 || group.U16(2) != 1 || !count || *count > kMaxImages) continue;
    std::vector<IconImage> found;
    for (uint16_t i = 0; i < *count; ++i) {
      // Entries are 14 bytes each after the 6-byte header, and the image id is at offset 12 in
      // each entry.
      const uint64_t e = 6 + 14 * uint64_t{i};
      std::optional<IconImage> head = EntryHead(group, e);
      auto id = group.U16(e + 12);
      // A cut-off entry ends this group. A missing or empty image skips only its own entry, and a
      // group left with no images is dropped.
      if (!head || !id) break;
      auto image = images.find(*id);
      if (image == images.end() || image->second.empty()) continue;
      head->data = image->second;
      found.push_back(std::move(*head));
    }
    if (!found.empty()) groups.push_back(std::move(found));
  }
  return groups;
}

}  // namespace

std::vector<std::vector<uint8_t>> IconsOfFile(const std::string& file, size_t limit) {
  std::vector<std::vector<uint8_t>> icons;
  // A limit of 0 gives no icons without opening the file.
  if (limit == 0) return icons;
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return icons;
  // A file that is too large, or one that fails to read, goes straight to the PE attempt below.
  if (size <= kMaxIconFile) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes(size);
    if (in.read(bytes.data(), static_cast<std::streamsize>(size))) {
      if (auto images = IcoImages(std::string_view(bytes.data(), bytes.size()))) {
        if (const IconImage* best = Best(*images)) icons.push_back(SingleImageIco(*best));
        // Once the file parses as an .ico, this returns even if no image was chosen, and the PE
        // path is not tried.
        return icons;
      }
    }
  }
  if (std::optional<PeResources> resources = PeResources::Open(file)) {
    for (const std::vector<IconImage>& group : PeIconGroups(*resources, limit)) {
      if (const IconImage* best = Best(group)) icons.push_back(SingleImageIco(*best));
    }
  }
  return icons;
}

std::string IconHexOfFile(const std::string& file) {
  // A limit of 1 means only the first group of a PE file is read.
  std::vector<std::vector<uint8_t>> icons = IconsOfFile(file, 1);
  return icons.empty() ? "" : IconHexFromBytes(icons[0]);
}

}  // namespace kavu::pellow
