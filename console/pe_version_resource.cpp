/*
 * Turns the first version resource of a PE file into line-based text: a KVER header line, an
 * optional T line with the first translation, then one S line per string, with fields separated by
 * tabs. The version block is a tree of nodes, each holding a length, value length, type,
 * zero-terminated UTF-16 key, a 4-byte-aligned value and aligned children. ReadNode parses one
 * node within a limit, Children walks the siblings inside a parent, and VersionInfoText descends
 * the StringFileInfo and VarFileInfo branches. A damaged node ends only the list of its siblings;
 * only a bad root fails the whole read.
 */
#include "console/pe_version_resource.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "console/pe_resources.h"
#include "platform/base/text.h"

namespace kavu::pellow {
namespace {

// Version resources are a few KiB.
constexpr uint32_t kMaxVersionInfo = 64 * 1024;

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

// Rounds up to the next multiple of 4; for example, 5 becomes 8 and 8 stays 8.
uint64_t Align4(uint64_t offset) { return (offset + 3) & ~uint64_t{3}; }

std::optional<Node> ReadNode(const platform::ByteReader& info, uint64_t at, uint64_t limit) {
  Node node;
  node.begin = at;
  auto length = info.U16(at);
  auto value_length = info.U16(at + 2);
  auto type = info.U16(at + 4);
  // A node must hold at least its three 16-bit fields and must not run past `limit`; callers keep
  // `at` at or below `limit`.
  if (!length || !value_length || !type || *length < 6 || *length > limit - at) {
    return std::nullopt;
  }
  node.end = at + *length;
  node.value_length = *value_length;
  node.type = *type;
  uint64_t p = at + 6;
  while (true) {
    // A key without a terminating zero inside the node rejects the node.
    if (p + 2 > node.end) return std::nullopt;
    uint16_t c = *info.U16(p);
    p += 2;
    if (c == 0) break;
    node.key.push_back(static_cast<char16_t>(c));
  }
  node.value = Align4(p);
  // Text values count characters, binary ones bytes.
  const uint64_t value_bytes = node.type == 1 ? 2 * uint64_t{node.value_length} : node.value_length;
  // A value that does not fit is an error unless its length is zero; in that case it is placed at
  // the node's end, so it reads as empty and the node has no children.
  if (node.value > node.end || value_bytes > node.end - node.value) {
    if (node.value_length != 0) return std::nullopt;
    node.value = node.end;
  }
  // Children start at the next 4-byte boundary after the value, but never past the node's end. For
  // example, a 6-character text value at offset 40 ends at 52, so children begin at 52.
  node.children = std::min(Align4(node.value + value_bytes), node.end);
  return node;
}

// The children of a node, each checked against it.
std::vector<Node> Children(const platform::ByteReader& info, const Node& parent) {
  std::vector<Node> nodes;
  uint64_t at = parent.children;
  // At most 1024 siblings are read, and a child that fails to parse stops the list there.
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
std::string TextValue(const platform::ByteReader& info, const Node& node) {
  std::u16string text;
  for (uint64_t i = 0; i < node.value_length; ++i) {
    auto c = info.U16(node.value + 2 * i);
    // Reading stops at the first zero, at the value length, or at the node's end, whichever comes
    // first.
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
  // Keys that hold a tab, line end or backslash are skipped, since a tab or line end inside them
  // would break the tab-separated lines.
  return !key.empty() && key.find_first_of("\t\n\r\\") == std::string::npos;
}

// VS_VERSIONINFO in our resource's text layout.
std::optional<std::string> VersionInfoText(const platform::ByteReader& info) {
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
        // Only the first Translation with at least 4 value bytes is used; later ones are skipped.
        if (var.key != u"Translation" || !translation.empty() || var.value_length < 4) continue;
        auto language = info.U16(var.value);
        auto code_page = info.U16(var.value + 2);
        if (!language || !code_page || var.value + 4 > var.end) continue;
        char digits[9];
        // Language and code page each become four upper-case hex digits; for example, 0x0012 and
        // 0x0034 give "00120034".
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
  std::optional<PeResources> resources = PeResources::Open(file);
  if (!resources) return std::nullopt;
  // Only one version resource, of at most 64 KiB, is read.
  std::vector<PeResources::Entry> version =
      resources->OfType(PeResources::kVersionType, 1, kMaxVersionInfo);
  if (version.empty()) return std::nullopt;
  return VersionInfoText(platform::ByteReader(version[0].data));
}

}  // namespace kavu::pellow
