/*
 * Builds RegValue objects from plain C++ values and reads them back, keeping every type as raw
 * bytes in `data` tagged by `type`. The Read helpers wrap a Registry's QueryValue and turn any
 * failure, or a value of the wrong type, into nullopt. The Write helpers call CreateKey before
 * SetValue, so a missing key path is made rather than refused, and they return the first failing
 * result code.
 */
#include <cstring>

#include "platform/registry/registry.h"

namespace kavu::platform {

RegValue RegValue::Sz(std::string_view text) {
  return RegValue{RegType::kSz, std::vector<uint8_t>(text.begin(), text.end())};
}

RegValue RegValue::Dword(uint32_t value) {
  RegValue v{RegType::kDword, std::vector<uint8_t>(4)};
  // DWORD bytes are stored little-endian: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) v.data[i] = static_cast<uint8_t>(value >> (8 * i));
  return v;
}

// Each string is followed by a NUL, and one more NUL ends the list: {"a","bc"} becomes a\0bc\0\0,
// and an empty list becomes a single 0 byte.
RegValue RegValue::MultiSz(const std::vector<std::string>& strings) {
  RegValue v{RegType::kMultiSz, {}};
  for (const std::string& s : strings) {
    v.data.insert(v.data.end(), s.begin(), s.end());
    v.data.push_back(0);
  }
  v.data.push_back(0);
  return v;
}

RegValue RegValue::Binary(std::vector<uint8_t> bytes) {
  return RegValue{RegType::kBinary, std::move(bytes)};
}

std::optional<std::string> RegValue::AsString() const {
  if (type != RegType::kSz && type != RegType::kExpandSz) return std::nullopt;
  std::string text(data.begin(), data.end());
  // The text stops at the first NUL, so a stored terminator and any bytes after it are dropped.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

std::optional<uint32_t> RegValue::AsDword() const {
  // A DWORD shorter than 4 bytes yields nullopt instead of reading past `data`. Bytes beyond the
  // fourth are ignored.
  if (type != RegType::kDword || data.size() < 4) return std::nullopt;
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
  return value;
}

std::optional<std::vector<std::string>> RegValue::AsMultiSz() const {
  if (type != RegType::kMultiSz) return std::nullopt;
  std::vector<std::string> strings;
  size_t i = 0;
  while (i < data.size()) {
    size_t start = i;
    while (i < data.size() && data[i] != 0) ++i;
    // An empty string ends the list, so an empty string in the middle cuts off everything after
    // it. Bytes without a final NUL still make a last string.
    if (i == start) break;
    strings.emplace_back(data.begin() + start, data.begin() + i);
    ++i;
  }
  return strings;
}

std::optional<std::string> ReadRegString(Registry& reg, Hive hive, std::string_view key,
                                         std::string_view name) {
  RegValue v;
  // Absence and every other failure both give nullopt, so callers cannot tell them apart here.
  if (reg.QueryValue(hive, key, name, &v) != kErrorSuccess) return std::nullopt;
  return v.AsString();
}

RegResult WriteRegString(Registry& reg, Hive hive, std::string_view key, std::string_view name,
                         std::string_view value) {
  RegResult r = reg.CreateKey(hive, key);
  if (r != kErrorSuccess) return r;
  return reg.SetValue(hive, key, name, RegValue::Sz(value));
}

std::optional<uint32_t> ReadRegDword(Registry& reg, Hive hive, std::string_view key,
                                     std::string_view name) {
  RegValue v;
  if (reg.QueryValue(hive, key, name, &v) != kErrorSuccess) return std::nullopt;
  return v.AsDword();
}

RegResult WriteRegDword(Registry& reg, Hive hive, std::string_view key, std::string_view name,
                        uint32_t value) {
  RegResult r = reg.CreateKey(hive, key);
  if (r != kErrorSuccess) return r;
  return reg.SetValue(hive, key, name, RegValue::Dword(value));
}

}  // namespace kavu::platform
