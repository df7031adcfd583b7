/*
 * Reads the resource section of a PE program or library and walks its three-level resource tree to
 * pull out raw resource data. Open reads at most the first 64 KiB as headers and follows the DOS
 * header to the COFF and optional headers. From there it takes the resource directory's RVA, maps
 * it through the section table to a file offset, and keeps at most 16 MiB of that section together
 * with its RVA. OfType walks the type, name and language directories inside that buffer, and Data
 * turns a data entry's RVA back into a slice of it. Every field is read through ByteReader, and a
 * field it cannot supply drops that candidate or ends the walk.
 */
#include "console/pe_resources.h"

#include <algorithm>
#include <fstream>

namespace kavu::pellow {
namespace {

constexpr uint64_t kMaxHeaders = 64 * 1024;
// 16 << 20 is 16 MiB; a larger resource section is cut to this size.
constexpr uint64_t kMaxResourceSection = 16 << 20;
constexpr uint16_t kMaxSections = 96;
constexpr uint16_t kMaxDirectoryEntries = 4096;
constexpr uint32_t kResourceDirectory = 2;
// The high bit of an entry's offset marks a subdirectory, and the high bit of its id marks a named
// entry; masking it off gives the offset.
constexpr uint32_t kSubdirectory = 0x80000000u;

std::optional<std::vector<char>> ReadRange(std::ifstream& in, uint64_t file_size, uint64_t offset,
                                           uint64_t length) {
  // The test is written as a subtraction so that offset + length cannot wrap. For example, with a
  // 100-byte file, offset 90 and length 20 fails because 20 > 10.
  if (offset > file_size || length > file_size - offset) return std::nullopt;
  std::vector<char> data(length, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(data.data(), static_cast<std::streamsize>(length))) return std::nullopt;
  return data;
}

struct Section {
  uint32_t virtual_address;
  uint32_t virtual_size;
  uint32_t raw_size;
  uint32_t raw_offset;
};

// The file offset of an RVA and how many bytes of its section follow it there.
std::optional<std::pair<uint64_t, uint64_t>> MapRva(const std::vector<Section>& sections,
                                                    uint32_t rva) {
  for (const Section& s : sections) {
    // The larger of the virtual and raw sizes decides which section holds the RVA. For example, a
    // section at 0x3000 with virtual size 0x800 and raw size 0x600 stored at file offset 0x1400
    // maps RVA 0x3100 to file offset 0x1500 with 0x500 bytes left.
    const uint64_t span = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.virtual_address && rva - s.virtual_address < span) {
      const uint64_t into = rva - s.virtual_address;
      // An RVA inside the virtual span but past the raw data, such as 0x3700 in that example, has
      // no bytes in the file.
      if (into >= s.raw_size) return std::nullopt;
      return std::pair<uint64_t, uint64_t>{uint64_t{s.raw_offset} + into, s.raw_size - into};
    }
  }
  return std::nullopt;
}

// The offsets of the entries of a resource directory, in order; empty when it is damaged.
std::vector<std::pair<uint32_t, uint32_t>> DirectoryEntries(const platform::ByteReader& rsrc,
                                                            uint32_t directory) {
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  auto named = rsrc.U16(uint64_t{directory} + 12);
  auto ids = rsrc.U16(uint64_t{directory} + 14);
  if (!named || !ids) return entries;
  // Named and id entries together follow the 16-byte header, 8 bytes each. For example, 2 named
  // and 3 id entries occupy directory+16 through directory+55.
  const uint32_t count = uint32_t{*named} + *ids;
  if (count > kMaxDirectoryEntries) return entries;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = uint64_t{directory} + 16 + 8 * uint64_t{i};
    auto name = rsrc.U32(entry);
    auto offset = rsrc.U32(entry + 4);
    // One unreadable entry makes the whole directory count as damaged and return empty, not a
    // partial list.
    if (!name || !offset) return {};
    entries.emplace_back(*name, *offset);
  }
  return entries;
}

}  // namespace

std::optional<PeResources> PeResources::Open(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const uint64_t file_size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  std::optional<std::vector<char>> head_data =
      ReadRange(in, file_size, 0, std::min(file_size, kMaxHeaders));
  if (!head_data) return std::nullopt;
  const platform::ByteReader head(*head_data);
  constexpr uint16_t kDosMagic = 0x5A4D;  // "MZ"
  constexpr uint32_t kPeMagic = 0x4550;   // "PE\0\0"
  if (head.U16(0) != kDosMagic) return std::nullopt;
  auto pe = head.U32(0x3C);
  if (!pe || head.U32(*pe) != kPeMagic) return std::nullopt;
  // The COFF header starts right after the 4-byte signature; the section count is at +2, the
  // optional header size at +16, and the optional header at +20.
  const uint64_t coff = uint64_t{*pe} + 4;
  auto section_count = head.U16(coff + 2);
  auto optional_size = head.U16(coff + 16);
  const uint64_t optional = coff + 20;
  auto magic = head.U16(optional);
  if (!section_count || !optional_size || !magic || *section_count > kMaxSections) {
    return std::nullopt;
  }
  uint64_t directories = 0;
  uint64_t count_at = 0;
  // Only these two magic values are accepted; they place the directory count and array at
  // different offsets.
  if (*magic == 0x10b) {
    count_at = optional + 92;
    directories = optional + 96;
  } else if (*magic == 0x20b) {
    count_at = optional + 108;
    directories = optional + 112;
  } else {
    return std::nullopt;
  }
  auto directory_count = head.U32(count_at);
  const uint64_t resource_entry = directories + 8 * kResourceDirectory;
  // Index 2 must lie within both the directory count and the declared optional header size, or the
  // file is taken to have no resources.
  if (!directory_count || *directory_count <= kResourceDirectory ||
      resource_entry + 8 > optional + *optional_size) {
    return std::nullopt;
  }
  auto resource_rva = head.U32(resource_entry);
  if (!resource_rva || *resource_rva == 0) return std::nullopt;

  std::vector<Section> sections;
  const uint64_t table = optional + *optional_size;
  for (uint16_t i = 0; i < *section_count; ++i) {
    // Section headers are 40 bytes each and follow the optional header; any unreadable field
    // rejects the file.
    const uint64_t s = table + 40 * uint64_t{i};
    auto vsize = head.U32(s + 8);
    auto vaddr = head.U32(s + 12);
    auto rsize = head.U32(s + 16);
    auto roffset = head.U32(s + 20);
    if (!vsize || !vaddr || !rsize || !roffset) return std::nullopt;
    sections.push_back({*vaddr, *vsize, *rsize, *roffset});
  }
  auto mapped = MapRva(sections, *resource_rva);
  if (!mapped) return std::nullopt;
  std::optional<std::vector<char>> rsrc =
      ReadRange(in, file_size, mapped->first, std::min(mapped->second, kMaxResourceSection));
  if (!rsrc) return std::nullopt;
  return PeResources(std::move(*rsrc), *resource_rva);
}

std::optional<std::string> PeResources::Data(uint32_t data_entry, uint32_t max_size) const {
  const platform::ByteReader section = SectionBytes();
  auto data_rva = section.U32(data_entry);
  auto data_size = section.U32(uint64_t{data_entry} + 4);
  // A zero-size, oversized or below-section RVA entry is refused; the remaining RVA minus the
  // section's RVA is the offset into the kept bytes.
  if (!data_rva || !data_size || *data_size == 0 || *data_size > max_size || *data_rva < rva_) {
    return std::nullopt;
  }
  std::optional<std::string_view> data = section.Slice(*data_rva - rva_, *data_size);
  if (!data) return std::nullopt;
  return std::string(*data);
}

std::vector<PeResources::Entry> PeResources::OfType(uint32_t type, size_t limit,
                                                    uint32_t max_size) const {
  std::vector<Entry> found;
  for (auto [type_id, type_offset] : DirectoryEntries(SectionBytes(), 0)) {
    // Only a numeric type id that points to a subdirectory can match.
    if ((type_id & kSubdirectory) || type_id != type || !(type_offset & kSubdirectory)) continue;
    for (auto [name, name_offset] :
         DirectoryEntries(SectionBytes(), type_offset & ~kSubdirectory)) {
      // The limit is checked before each name, so exactly `limit` entries are returned once it is
      // reached.
      if (found.size() >= limit) return found;
      if (!(name_offset & kSubdirectory)) continue;
      auto languages = DirectoryEntries(SectionBytes(), name_offset & ~kSubdirectory);
      // Only the first language is tried, and it must be a data entry, not a further subdirectory.
      if (languages.empty() || (languages[0].second & kSubdirectory)) continue;
      std::optional<std::string> data = Data(languages[0].second, max_size);
      if (!data) continue;
      Entry entry;
      if (!(name & kSubdirectory)) entry.id = name;
      entry.data = std::move(*data);
      found.push_back(std::move(entry));
    }
    // Only the first directory entry with this type id is used; later duplicates are never read.
    break;
  }
  return found;
}

}  // namespace kavu::pellow
