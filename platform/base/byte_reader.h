#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kavu::platform {

// A view of bytes read little-endian, with a bounds check on every read: a read that is not
// all inside the bytes gives nullopt. The bytes must outlive the reader.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  explicit ByteReader(std::span<const uint8_t> bytes)
      : bytes_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
  explicit ByteReader(const std::vector<char>& bytes) : bytes_(bytes.data(), bytes.size()) {}
  explicit ByteReader(std::vector<char>&&) = delete;  // would be gone before the first read

  size_t size() const { return bytes_.size(); }
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }

  std::optional<uint8_t> U8(uint64_t at) const {
    if (!Has(at, 1)) return std::nullopt;
    return Byte(at);
  }
  std::optional<uint16_t> U16(uint64_t at) const {
    if (!Has(at, 2)) return std::nullopt;
    return static_cast<uint16_t>(Byte(at) | Byte(at + 1) << 8);
  }
  std::optional<uint32_t> U32(uint64_t at) const {
    if (!Has(at, 4)) return std::nullopt;
    return static_cast<uint32_t>(Byte(at) | Byte(at + 1) << 8 | Byte(at + 2) << 16 |
                                 uint32_t{Byte(at + 3)} << 24);
  }
  // The bytes of a range; nullopt when it is not all there.
  std::optional<std::string_view> Slice(uint64_t at, uint64_t length) const {
    if (!Has(at, length)) return std::nullopt;
    return bytes_.substr(static_cast<size_t>(at), static_cast<size_t>(length));
  }

 private:
  uint8_t Byte(uint64_t at) const { return static_cast<uint8_t>(bytes_[static_cast<size_t>(at)]); }
  std::string_view bytes_;
};

}  // namespace kavu::platform
