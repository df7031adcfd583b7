#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavu::pellow {

// Bytes held in memory, read little-endian with a bounds check on every read.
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
  // The bytes of a range; nullopt when it is not all there.
  std::optional<std::string> Text(uint64_t at, uint64_t length) const {
    if (!Has(at, length)) return std::nullopt;
    return std::string(data_.begin() + static_cast<long>(at),
                       data_.begin() + static_cast<long>(at + length));
  }

 private:
  uint32_t Byte(uint64_t at) const { return static_cast<uint8_t>(data_[at]); }
  std::vector<char> data_;
};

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
  PeResources(Bytes section, uint32_t rva) : section_(std::move(section)), rva_(rva) {}
  std::optional<std::string> Data(uint32_t data_entry, uint32_t max_size) const;

  Bytes section_;
  uint32_t rva_;  // where the resource section's bytes start
};

}  // namespace kavu::pellow
