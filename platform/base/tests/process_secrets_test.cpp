#include "platform/base/process_secrets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kavu::platform {
namespace {

// The pattern is put together at run time, so that the program's own text holds no copy.
std::string Pattern() {
  std::string p = "<user:";
  p += std::string("carol") + ">[";
  p += std::string("pw-") + std::to_string(31337) + "-Zq";
  p += "]";
  return p;
}

TEST(WipeCopiesInMemoryTest, ZeroesTheSecretOfEveryCopyAndNothingElse) {
  const std::string pattern = Pattern();
  const size_t offset = pattern.find('[') + 1;
  const size_t count = pattern.find(']') - offset;
  // Copies on the heap at odd places, in a block bigger than a search's piece and across the
  // join of two pieces, one in a stack buffer; a near miss and the bytes around each copy stay.
  constexpr size_t kBig = (3 << 20) + 123;
  std::unique_ptr<char[]> big(new char[kBig]);
  std::memset(big.get(), 'x', kBig);
  const std::vector<size_t> places = {7, (1 << 20) - 5, (2 << 20) + 1, kBig - pattern.size()};
  for (size_t at : places) std::memcpy(big.get() + at, pattern.data(), pattern.size());
  std::string near_miss = pattern;
  near_miss[1] = 'U';
  std::memcpy(big.get() + 4096, near_miss.data(), near_miss.size());
  char on_stack[256];
  std::memset(on_stack, 'y', sizeof on_stack);
  std::memcpy(on_stack + 100, pattern.data(), pattern.size());

  std::string expected = pattern;
  std::memset(expected.data() + offset, 0, count);
  // The pattern's own copy here is one of them too, and the compiler may have left more.
  EXPECT_GE(WipeCopiesInMemory(pattern, offset, count), places.size() + 2);
  for (size_t at : places) {
    EXPECT_EQ(std::string(big.get() + at, pattern.size()), expected) << at;
    if (at > 0) {
      EXPECT_EQ(big[at - 1], 'x') << at;
    }
    if (at + pattern.size() < kBig) {
      EXPECT_EQ(big[at + pattern.size()], 'x') << at;
    }
  }
  EXPECT_EQ(std::string(big.get() + 4096, near_miss.size()), near_miss);
  EXPECT_EQ(std::string(on_stack + 100, pattern.size()), expected);
  EXPECT_EQ(on_stack[99], 'y');
  EXPECT_EQ(on_stack[100 + pattern.size()], 'y');
  EXPECT_EQ(pattern, expected);
}

}  // namespace
}  // namespace kavu::platform
