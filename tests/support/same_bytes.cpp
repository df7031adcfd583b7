#include "tests/support/same_bytes.h"

#include <cstdio>

namespace kavu::testing {

std::string Escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string HexDump(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 16) {
    char line[32];
    std::snprintf(line, sizeof line, "%06zx ", i);
    out += line;
    for (size_t j = i; j < i + 16 && j < bytes.size(); ++j) {
      std::snprintf(line, sizeof line, " %02X", static_cast<unsigned char>(bytes[j]));
      out += line;
    }
    out += '\n';
  }
  return out;
}

::testing::AssertionResult SameBytes(const char* expected_expr, const char* actual_expr,
                                     std::string_view expected, std::string_view actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << actual_expr << " differs from " << expected_expr << "\n  expected (" << expected.size()
         << " bytes): " << Escaped(expected) << "\n"
         << HexDump(expected) << "  actual (" << actual.size() << " bytes): " << Escaped(actual)
         << "\n"
         << HexDump(actual);
}

}  // namespace kavu::testing
