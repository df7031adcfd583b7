#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "shared/ex_registry.h"

namespace kavu::shared::detail {

// Runs `body(p)`; an exception leaving it is reported with `text(p, message)` and passed on.
// `p` is the step the body had reached.
template <typename Body, typename Text>
auto Reported(platform::EventLog* log, Body&& body, Text&& text) {
  int p = 0;
  try {
    return body(p);
  } catch (const std::exception& e) {
    ReportComponentError(log, text(std::to_string(p), std::string(e.what())));
    throw;
  }
}

// UTF-8 of `units` little-endian UTF-16 units at `at`, up to the first NUL. A surrogate
// that has no partner is kept as the code point it names.
inline std::string Utf8FromUtf16Le(const uint8_t* at, size_t units) {
  std::string out;
  for (size_t u = 0; u < units; ++u) {
    uint32_t c = at[2 * u] | (at[2 * u + 1] << 8);
    if (c == 0) break;
    if (c >= 0xD800 && c < 0xDC00 && u + 1 < units) {
      uint32_t low = at[2 * u + 2] | (at[2 * u + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++u;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace kavu::shared::detail
