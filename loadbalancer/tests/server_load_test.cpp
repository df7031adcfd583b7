/*
 * Checks how TServerLoad::ReadLimit reads a connection limit from the LocalParams key of a fake
 * registry. It accepts a positive number stored as a DWORD or as text, trims blanks around the
 * text, and otherwise falls back to the given default. Zero, negative and non-numeric values all
 * give the default.
 */
#include "loadbalancer/server_load.h"

#include <gtest/gtest.h>

#include "tests/support/fake_registry.h"

namespace kavu::loadbalancer {
namespace {

using platform::Hive;
using platform::kLocalParamsKey;

// The connection limits from LocalParams: a positive number as DWORD or text, else the default.
TEST(ServerLoadTest, ConnectionLimitsComeFromLocalParams) {
  struct Case {
    const char* what;
    std::optional<uint32_t> dword;
    std::optional<std::string> text;
    size_t want;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt, 64},   {"DWORD", 7u, std::nullopt, 7},
      {"text with blanks", std::nullopt, " 9 ", 9}, {"zero", 0u, std::nullopt, 64},
      {"not a number", std::nullopt, "many", 64},   {"negative", std::nullopt, "-3", 64},
  };
  for (const Case& c : cases) {
    // A fresh registry for each case, so a value written by one case cannot leak into the next.
    kavu::testing::FakeRegistry registry;
    registry.CreateKey(Hive::kLocalMachine, kLocalParamsKey);
    if (c.dword)
      platform::WriteRegDword(registry, Hive::kLocalMachine, kLocalParamsKey, kMaxPerAddressValue,
                              *c.dword);
    if (c.text)
      platform::WriteRegString(registry, Hive::kLocalMachine, kLocalParamsKey, kMaxPerAddressValue,
                               *c.text);
    EXPECT_EQ(TServerLoad::ReadLimit(registry, kMaxPerAddressValue, kDefaultMaxPerAddress), c.want)
        << c.what;
  }
  // Each limit reads its own value.
  kavu::testing::FakeRegistry registry;
  registry.CreateKey(Hive::kLocalMachine, kLocalParamsKey);
  platform::WriteRegDword(registry, Hive::kLocalMachine, kLocalParamsKey, kMaxConnectionsValue, 5);
  EXPECT_EQ(TServerLoad::ReadLimit(registry, kMaxConnectionsValue, kDefaultMaxConnections), 5u);
  EXPECT_EQ(TServerLoad::ReadLimit(registry, kMaxPerAddressValue, kDefaultMaxPerAddress), 64u);
}

}  // namespace
}  // namespace kavu::loadbalancer
