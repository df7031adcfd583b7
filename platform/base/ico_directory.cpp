/*
 * Reads an .ico file's directory through a bounds-checked ByteReader. The six-byte header comes
 * first, then each 16-byte entry, and the whole file is refused when any header field or image
 * range is wrong.
 */
#include "platform/base/ico_directory.h"

#include "platform/base/byte_reader.h"

namespace kavu::platform {

std::optional<std::vector<IcoEntry>> ParseIcoDirectory(std::string_view file, size_t max_images) {
  const ByteReader bytes(file);
  auto reserved = bytes.U16(0);
  auto type = bytes.U16(2);
  auto count = bytes.U16(4);
  if (reserved != 0 || type != 1 || !count || *count == 0 || *count > max_images) {
    return std::nullopt;
  }
  // The whole directory is checked at once. For example, a count of 2 needs 6 + 2 * 16 = 38 bytes
  // from the start.
  if (!bytes.Has(0, IcoDirectoryBytes(*count))) return std::nullopt;
  std::vector<IcoEntry> entries;
  entries.reserve(*count);
  for (size_t i = 0; i < *count; ++i) {
    const uint64_t at = IcoDirectoryBytes(i);
    // All inside the file, as checked above.
    IcoEntry e;
    e.width = bytes.U8(at).value_or(0);
    e.height = bytes.U8(at + 1).value_or(0);
    e.colours = bytes.U8(at + 2).value_or(0);
    e.planes = bytes.U16(at + 4).value_or(0);
    e.bit_count = bytes.U16(at + 6).value_or(0);
    e.size = bytes.U32(at + 8).value_or(0);
    e.offset = bytes.U32(at + 12).value_or(0);
    // Offset and size come from the file, so Has checks their sum against the end; an empty image
    // is refused too.
    if (e.size == 0 || !bytes.Has(e.offset, e.size)) return std::nullopt;
    entries.push_back(e);
  }
  return entries;
}

// Views the same bytes as chars, so both overloads share one parser.
std::optional<std::vector<IcoEntry>> ParseIcoDirectory(std::span<const uint8_t> file,
                                                       size_t max_images) {
  return ParseIcoDirectory(
      std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), max_images);
}

}  // namespace kavu::platform
