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

TEST(WipeCopiesInMemoryTest, WipesAskedForLaterAndInThisThreadsHeapFindTheirCopies) {
  // Two secrets asked for at once are done in one search, off the caller's thread; a copy in a
  // small block of this thread is wiped by the search of its heap alone.
  std::string first = Pattern();
  std::string second = Pattern();
  second[2] = 'S';
  const size_t offset = first.find('[') + 1;
  const size_t count = first.find(']') - offset;
  auto block_with = [](const std::string& p) {
    std::unique_ptr<char[]> b(new char[p.size() + 2]);
    b[0] = 'x';
    std::memcpy(b.get() + 1, p.data(), p.size());
    b[p.size() + 1] = 'x';
    return b;
  };
  auto wiped = [&](const std::unique_ptr<char[]>& b, const std::string& p) {
    std::string expected = p;
    std::memset(expected.data() + offset, 0, count);
    return b[0] == 'x' && std::string(b.get() + 1, p.size()) == expected && b[p.size() + 1] == 'x';
  };
  const std::string original_first = first, original_second = second;
  std::unique_ptr<char[]> a = block_with(first), b = block_with(second);
  WipeCopiesInMemoryLater(first, offset, count);
  WipeCopiesInMemoryLater(second, offset, count);
  WaitForLaterWipes();
  EXPECT_TRUE(wiped(a, original_first));
  EXPECT_TRUE(wiped(b, original_second));

  std::string third = Pattern();
  third[3] = 'T';
  const std::string original_third = third;
  std::unique_ptr<char[]> c = block_with(third);
  EXPECT_GE(WipeCopiesInThisThreadsHeap(third, offset, count), 1u);
  EXPECT_TRUE(wiped(c, original_third));
}

}  // namespace
}  // namespace kavu::platform
