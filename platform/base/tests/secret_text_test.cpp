#include "platform/base/secret_text.h"

#include <gtest/gtest.h>

namespace kavu::platform {
namespace {

TEST(SecretTextTest, KeepsItsTextAcrossCopiesAndMovesAndLeavesNothingBehind) {
  SecretText a("hunter2");
  SecretText b = a;
  EXPECT_EQ(b.view(), "hunter2");
  SecretText c = std::move(a);
  EXPECT_EQ(c.view(), "hunter2");
  EXPECT_TRUE(a.empty()) << "a moved-from secret keeps its text";
  SecretText d;
  d = std::move(c);
  EXPECT_EQ(d.view(), "hunter2");
  EXPECT_TRUE(c.empty());
  const std::string longer(100, 's');  // past the room first reserved
  d.Assign(longer);
  EXPECT_EQ(d.view(), longer);
  d.Wipe();
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(b.view(), "hunter2");

  // A moved-from secret's buffer holds no byte of the text: read through the buffer the moved
  // object still owns.
  SecretText e("hunter2");
  const char* buffer = e.c_str();
  SecretText f = std::move(e);
  ASSERT_EQ(e.c_str(), buffer) << "the moved-from object took a new buffer";
  EXPECT_EQ(std::string_view(buffer, 7).find("hunter"), std::string_view::npos);
}

}  // namespace
}  // namespace kavu::platform
