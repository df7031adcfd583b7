#pragma once

// Small Windows (PE32+) files made by the tests: one ".rsrc" section at RVA 0x1000, file
// offset 0x200, holding the resource tree type / id / language 0409 of the resources given.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::pellow::testing {

inline void Put16(std::string& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2, '\0');
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v & 0xFFFF));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
inline void Pad4(std::string& b) { b.resize((b.size() + 3) & ~size_t{3}, '\0'); }

struct PeResource {
  uint32_t type;
  uint32_t id;
  std::string data;
};

struct PeFile {
  std::string bytes;
  std::vector<size_t> data_offsets;  // where each resource's data starts in the file
};

inline constexpr uint32_t kPeRva = 0x1000;
inline constexpr size_t kPeRaw = 0x200;

// The directories come first (root, then one per type, then one per name), then the data
// entries, then the data, each block in the order of `resources`.
inline PeFile BuildPe(const std::vector<PeResource>& resources) {
  std::map<uint32_t, std::vector<size_t>> by_type;
  for (size_t i = 0; i < resources.size(); ++i) by_type[resources[i].type].push_back(i);
  auto directory_size = [](size_t entries) { return 16 + 8 * entries; };
  size_t at = directory_size(by_type.size());
  std::map<uint32_t, size_t> type_dir;
  for (auto& [type, list] : by_type) {
    type_dir[type] = at;
    at += directory_size(list.size());
  }
  std::vector<size_t> name_dir(resources.size());
  for (size_t i = 0; i < resources.size(); ++i) {
    name_dir[i] = at;
    at += directory_size(1);
  }
  std::vector<size_t> data_entry(resources.size());
  for (size_t i = 0; i < resources.size(); ++i) {
    data_entry[i] = at;
    at += 16;
  }
  std::string rsrc(at, '\0');
  auto directory = [&rsrc](size_t where, const std::vector<std::pair<uint32_t, uint32_t>>& e) {
    Put16(rsrc, where + 14, static_cast<uint16_t>(e.size()));
    for (size_t k = 0; k < e.size(); ++k) {
      Put32(rsrc, where + 16 + 8 * k, e[k].first);
      Put32(rsrc, where + 20 + 8 * k, e[k].second);
    }
  };
  std::vector<std::pair<uint32_t, uint32_t>> root;
  for (auto& [type, list] : by_type) {
    root.emplace_back(type, 0x80000000u | static_cast<uint32_t>(type_dir[type]));
    std::vector<std::pair<uint32_t, uint32_t>> names;
    for (size_t i : list) {
      names.emplace_back(resources[i].id, 0x80000000u | static_cast<uint32_t>(name_dir[i]));
    }
    directory(type_dir[type], names);
  }
  directory(0, root);
  PeFile pe;
  for (size_t i = 0; i < resources.size(); ++i) {
    directory(name_dir[i], {{0x409, static_cast<uint32_t>(data_entry[i])}});
    Pad4(rsrc);
    Put32(rsrc, data_entry[i], kPeRva + static_cast<uint32_t>(rsrc.size()));
    Put32(rsrc, data_entry[i] + 4, static_cast<uint32_t>(resources[i].data.size()));
    pe.data_offsets.push_back(kPeRaw + rsrc.size());
    rsrc += resources[i].data;
  }
  Pad4(rsrc);

  std::string b(kPeRaw, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  const size_t coff = 0x44;
  Put16(b, coff, 0x8664);
  Put16(b, coff + 2, 1);
  Put16(b, coff + 16, 240);
  const size_t optional = coff + 20;
  Put16(b, optional, 0x20b);
  Put32(b, optional + 108, 16);
  Put32(b, optional + 112 + 16, kPeRva);
  Put32(b, optional + 112 + 20, static_cast<uint32_t>(rsrc.size()));
  const size_t section = optional + 240;
  b.replace(section, 5, ".rsrc");
  Put32(b, section + 8, static_cast<uint32_t>(rsrc.size()));
  Put32(b, section + 12, kPeRva);
  Put32(b, section + 16, static_cast<uint32_t>(rsrc.size()));
  Put32(b, section + 20, kPeRaw);
  b.resize(kPeRaw, '\0');
  pe.bytes = b + rsrc;
  return pe;
}

// An icon image's bytes: a marker that tells the images apart (no decoder looks at them here).
inline std::string IconImageBytes(char marker, size_t size) { return std::string(size, marker); }

// A group icon (GRPICONDIR) naming images: width, height, bit count, size and RT_ICON id.
struct GroupEntry {
  uint8_t width, height;
  uint16_t bits;
  uint32_t size;
  uint16_t id;
};
inline std::string GroupIcon(const std::vector<GroupEntry>& entries) {
  std::string b;
  Put16(b, 0, 0);
  Put16(b, 2, 1);
  Put16(b, 4, static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t e = 6 + 14 * i;
    b.resize(e + 14, '\0');
    b[e] = static_cast<char>(entries[i].width);
    b[e + 1] = static_cast<char>(entries[i].height);
    Put16(b, e + 4, 1);
    Put16(b, e + 6, entries[i].bits);
    Put32(b, e + 8, entries[i].size);
    Put16(b, e + 12, entries[i].id);
  }
  return b;
}

}  // namespace kavu::pellow::testing
