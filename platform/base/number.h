#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace kavu::platform {

// The whole of `text` as a number of type T in `base`: digits only (and a leading "-" for a
// signed T), no space, no "+", no "0x", nothing after, within T's range; nullopt otherwise.
template <std::integral T>
std::optional<T> ParseNumber(std::string_view text, int base = 10) {
  static_assert(!std::same_as<T, bool>);
  if (text.empty()) return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The same, and nullopt outside [low, high].
template <std::integral T>
std::optional<T> ParseNumber(std::string_view text, T low, T high, int base = 10) {
  std::optional<T> value = ParseNumber<T>(text, base);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

}  // namespace kavu::platform
