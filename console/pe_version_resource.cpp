#include "console/pe_version_resource.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/base/text.h"

namespace kavu::pellow {
namespace {

// Bounds on what is read: version resources are a few KiB.
constexpr uint64_t kMaxHeaders = 64 * 1024;
constexpr uint32_t kMaxVersionInfo = 64 * 1024;
constexpr uint16_t kMaxSections = 96;
constexpr uint16_t kMaxDirectoryEntries = 4096;
constexpr uint32_t kResourceDirectory = 2;
constexpr uint32_t kVersionType = 16;  // RT_VERSION

// A byte range of the file held in memory, read with bounds checks.
class Bytes {
 public:
  explicit Bytes(std::vector<char> data) : data_(std::move(data)) {}
  size_t size() const { return data_.size(); }
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  std::optional<uint16_t> U16(uint64_t at) const {
    if (!Has(at, 2)) return std::nullopt;
    return static_cast<uint16_t>(Byte(at) | Byte(at + 1) << 8);
  }
  std::optional<uint32_t> U32(uint64_t at) const {
    if (!Has(at, 4)) return std::nullopt;
    return static_cast<uint32_t>(Byte(at) | Byte(at + 1) << 8 | Byte(at + 2) << 16 |
                                 static_cast<uint32_t>(Byte(at + 3)) << 24);
  }

 private:
  uint32_t Byte(uint64_t at) const { return static_cast<uint8_t>(data_[at]); }
  std::vector<char> data_;
};

std::optional<std::vector<char>> ReadRange(std::ifstream& in, uint64_t file_size, uint64_t offset,
                                           uint64_t length) {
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
    const uint64_t span = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.virtual_address && rva - s.virtual_address < span) {
      const uint64_t into = rva - s.virtual_address;
      if (into >= s.raw_size) return std::nullopt;
      return std::pair<uint64_t, uint64_t>{uint64_t{s.raw_offset} + into, s.raw_size - into};
    }
  }
  return std::nullopt;
}

// The first entry of a resource directory whose id is `id` (any entry when `id` is empty), as
// its raw offset field.
std::optional<uint32_t> DirectoryEntry(const Bytes& rsrc, uint32_t directory,
                                       std::optional<uint32_t> id) {
  auto named = rsrc.U16(directory + 12);
  auto ids = rsrc.U16(directory + 14);
  if (!named || !ids) return std::nullopt;
  const uint32_t count = uint32_t{*named} + *ids;
  if (count > kMaxDirectoryEntries) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = uint64_t{directory} + 16 + 8 * uint64_t{i};
    auto name = rsrc.U32(entry);
    auto offset = rsrc.U32(entry + 4);
    if (!name || !offset) return std::nullopt;
    if (!id || (!(*name & 0x80000000u) && *name == *id)) return *offset;
  }
  return std::nullopt;
}

// One node of a version information block: length, value length, type, key, value, children.
struct Node {
  uint64_t begin = 0;
  uint64_t end = 0;  // begin + wLength, within the parent
  uint16_t value_length = 0;
  uint16_t type = 0;
  std::u16string key;
  uint64_t value = 0;     // offset of the value
  uint64_t children = 0;  // offset of the first child
};

uint64_t Align4(uint64_t offset) { return (offset + 3) & ~uint64_t{3}; }

std::optional<Node> ReadNode(const Bytes& info, uint64_t at, uint64_t limit) {
  Node node;
  node.begin = at;
  auto length = info.U16(at);
  auto value_length = info.U16(at + 2);
  auto type = info.U16(at + 4);
  if (!length || !value_length || !type || *length < 6 || *length > limit - at) {
    return std::nullopt;
  }
  node.end = at + *length;
  node.value_length = *value_length;
  node.type = *type;
  uint64_t p = at + 6;
  while (true) {
    if (p + 2 > node.end) return std::nullopt;
    uint16_t c = *info.U16(p);
    p += 2;
    if (c == 0) break;
    node.key.push_back(static_cast<char16_t>(c));
  }
  node.value = Align4(p);
  // Text values count characters, binary ones bytes.
  const uint64_t value_bytes = node.type == 1 ? 2 * uint64_t{node.value_length} : node.value_length;
  if (node.value > node.end || value_bytes > node.end - node.value) {
    if (node.value_length != 0) return std::nullopt;
    node.value = node.end;
  }
  node.children = std::min(Align4(node.value + value_bytes), node.end);
  return node;
}

// The children of a node, each checked against it.
std::vector<Node> Children(const Bytes& info, const Node& parent) {
  std::vector<Node> nodes;
  uint64_t at = parent.children;
  while (at + 6 <= parent.end && nodes.size() < 1024) {
    std::optional<Node> child = ReadNode(info, at, parent.end);
    if (!child) break;
    nodes.push_back(*child);
    at = Align4(child->end);
  }
  return nodes;
}

// A text value, cut at its first zero; tabs and line ends (which the text layout uses) become
// blanks.
std::string TextValue(const Bytes& info, const Node& node) {
  std::u16string text;
  for (uint64_t i = 0; i < node.value_length; ++i) {
    auto c = info.U16(node.value + 2 * i);
    if (!c || *c == 0 || node.value + 2 * i + 2 > node.end) break;
    text.push_back(static_cast<char16_t>(*c));
  }
  std::string utf8 = platform::Utf8FromUtf16(text);
  for (char& ch : utf8) {
    if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
  }
  return utf8;
}

bool PlainKey(const std::string& key) {
  return !key.empty() && key.find_first_of("\t\n\r\\") == std::string::npos;
}

// VS_VERSIONINFO in our resource's text layout.
std::optional<std::string> VersionInfoText(const Bytes& info) {
  std::optional<Node> root = ReadNode(info, 0, info.size());
  if (!root || root->key != u"VS_VERSION_INFO") return std::nullopt;
  std::string translation;
  std::string strings;
  for (const Node& block : Children(info, *root)) {
    if (block.key == u"StringFileInfo") {
      for (const Node& table : Children(info, block)) {
        const std::string table_key = platform::Utf8FromUtf16(table.key);
        if (!PlainKey(table_key)) continue;
        for (const Node& entry : Children(info, table)) {
          const std::string key = platform::Utf8FromUtf16(entry.key);
          if (!PlainKey(key)) continue;
          strings += "S\t" + table_key + "\t" + key + "\t" + TextValue(info, entry) + "\n";
        }
      }
    } else if (block.key == u"VarFileInfo") {
      for (const Node& var : Children(info, block)) {
        if (var.key != u"Translation" || !translation.empty() || var.value_length < 4) continue;
        auto language = info.U16(var.value);
        auto code_page = info.U16(var.value + 2);
        if (!language || !code_page || var.value + 4 > var.end) continue;
        char digits[9];
        std::snprintf(digits, sizeof digits, "%04X%04X", *language, *code_page);
        translation = digits;
      }
    }
  }
  std::string text = "KVER\n";
  if (!translation.empty()) text += "T\t" + translation + "\n";
  return text + strings;
}

}  // namespace

std::optional<std::string> ReadPeVersionResource(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const uint64_t file_size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  std::optional<std::vector<char>> head_data =
      ReadRange(in, file_size, 0, std::min(file_size, kMaxHeaders));
  if (!head_data) return std::nullopt;
  const Bytes head(std::move(*head_data));
  constexpr uint16_t kDosMagic = 0x5A4D;  // "MZ"
  constexpr uint32_t kPeMagic = 0x4550;   // "PE\0\0"
  if (head.U16(0) != kDosMagic) return std::nullopt;
  auto pe = head.U32(0x3C);
  if (!pe || head.U32(*pe) != kPeMagic) return std::nullopt;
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
  if (!directory_count || *directory_count <= kResourceDirectory ||
      resource_entry + 8 > optional + *optional_size) {
    return std::nullopt;
  }
  auto resource_rva = head.U32(resource_entry);
  if (!resource_rva || *resource_rva == 0) return std::nullopt;

  std::vector<Section> sections;
  const uint64_t table = optional + *optional_size;
  for (uint16_t i = 0; i < *section_count; ++i) {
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
  std::optional<std::vector<char>> rsrc_data =
      ReadRange(in, file_size, mapped->first, std::min<uint64_t>(mapped->second, 16 << 20));
  if (!rsrc_data) return std::nullopt;
  const Bytes rsrc(std::move(*rsrc_data));

  // Type RT_VERSION, then its first name and first language, each a subdirectory.
  auto type = DirectoryEntry(rsrc, 0, kVersionType);
  if (!type || !(*type & 0x80000000u)) return std::nullopt;
  auto name = DirectoryEntry(rsrc, *type & 0x7FFFFFFFu, std::nullopt);
  if (!name || !(*name & 0x80000000u)) return std::nullopt;
  auto language = DirectoryEntry(rsrc, *name & 0x7FFFFFFFu, std::nullopt);
  if (!language || (*language & 0x80000000u)) return std::nullopt;
  auto data_rva = rsrc.U32(*language);
  auto data_size = rsrc.U32(uint64_t{*language} + 4);
  if (!data_rva || !data_size || *data_size == 0 || *data_size > kMaxVersionInfo) {
    return std::nullopt;
  }
  auto data = MapRva(sections, *data_rva);
  if (!data || *data_size > data->second) return std::nullopt;
  std::optional<std::vector<char>> info_data = ReadRange(in, file_size, data->first, *data_size);
  if (!info_data) return std::nullopt;
  return VersionInfoText(Bytes(std::move(*info_data)));
}

}  // namespace kavu::pellow
