#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kavu::testing {

// Bytes in a form that shows every byte: printable ASCII as it is, others as \xNN.
std::string Escaped(std::string_view bytes);
// Sixteen bytes a line in hex, each line after its offset.
std::string HexDump(std::string_view bytes);

// Byte-exact comparison that shows both sides escaped and in hex when they differ.
::testing::AssertionResult SameBytes(const char* expected_expr, const char* actual_expr,
                                     std::string_view expected, std::string_view actual);
#define EXPECT_BYTES(expected, actual) \
  EXPECT_PRED_FORMAT2(::kavu::testing::SameBytes, expected, actual)

}  // namespace kavu::testing
