#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/byte_reader.h"

namespace kavu::pellow {

// The resources of a Windows (PE) program or library. Every offset and size in the headers and
// the resource tree is checked against the file and the resource section.
class PeResources {
 public:
  static constexpr uint32_t kIconType = 3;        // RT_ICON
  static constexpr uint32_t kGroupIconType = 14;  // RT_GROUP_ICON
  static constexpr uint32_t kVersionType = 16;    // RT_VERSION

  struct Entry {
    std::optional<uint32_t> id;  // none for a named resource
    std::string data;
  };

  // nullopt when the file is not a PE file or has no resource section.
  static std::optional<PeResources> Open(const std::filesystem::path& file);

  // The resources of `type`, each in its first language, in directory order: at most `limit`
  // of them, each of at most `max_size` bytes (larger ones are left out).
  std::vector<Entry> OfType(uint32_t type, size_t limit, uint32_t max_size) const;

 private:
  PeResources(std::vector<char> section, uint32_t rva) : section_(std::move(section)), rva_(rva) {}
  platform::ByteReader SectionBytes() const { return platform::ByteReader(section_); }
  std::optional<std::string> Data(uint32_t data_entry, uint32_t max_size) const;

  std::vector<char> section_;
  uint32_t rva_;  // where the resource section's bytes start
};

}  // namespace kavu::pellow
