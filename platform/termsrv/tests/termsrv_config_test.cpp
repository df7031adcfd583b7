/*
 * Checks ReadTermsrvConfig against a fake registry and checks ClampDesktopSize. A missing or
 * out-of-range value keeps its default: port 3389, 64 connections, a 120-second logon timeout and
 * the xterm shell.
 */
#include "platform/termsrv/termsrv_config.h"

#include <gtest/gtest.h>

#include "tests/support/fake_registry.h"

namespace kavu::platform {
namespace {

TEST(TermsrvConfigTest, ReadsTheRdpTcpValuesAndKeepsDefaultsForWhatIsMissingOrWrong) {
  struct Case {
    const char* label;
    std::optional<uint32_t> port, max;
    uint16_t want_port;
    uint32_t want_max;
  };
  // Each value is judged on its own: with port 70000 the port falls back to 3389 while
  // MaxConnections 1 is kept, and 0 connections falls back to 64.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, 3389, 64},
      {"set", 33890, 5, 33890, 5},
      {"port zero", 0, 0, 3389, 64},
      {"port past 65535", 70000, 1, 3389, 1},
  };
  for (const Case& c : cases) {
    // A fresh registry for each case, so no value carries over from the case before.
    kavu::testing::FakeRegistry reg;
    // The key exists even in the "absent" case, so that case tests missing values, not a missing
    // key.
    reg.CreateKey(Hive::kLocalMachine, kRdpTcpKey);
    if (c.port)
      reg.SetValue(Hive::kLocalMachine, kRdpTcpKey, "PortNumber", RegValue::Dword(*c.port));
    if (c.max)
      reg.SetValue(Hive::kLocalMachine, kRdpTcpKey, "MaxConnections", RegValue::Dword(*c.max));
    TermsrvConfig config = ReadTermsrvConfig(reg);
    EXPECT_EQ(config.port, c.want_port) << c.label;
    EXPECT_EQ(config.max_connections, c.want_max) << c.label;
    EXPECT_EQ(config.logon_timeout, std::chrono::seconds(120)) << c.label;
  }
}

TEST(TermsrvConfigTest, ReadsTheWinlogonShell) {
  kavu::testing::FakeRegistry reg;
  EXPECT_EQ(ReadTermsrvConfig(reg).default_shell, "/usr/bin/xterm");
  ASSERT_EQ(WriteRegString(reg, Hive::kLocalMachine, kWinlogonKey, "Shell", "/usr/bin/xclock"),
            kErrorSuccess);
  EXPECT_EQ(ReadTermsrvConfig(reg).default_shell, "/usr/bin/xclock");
}

TEST(TermsrvConfigTest, ClampsTheDesktopToTheCapAndToMultiplesOfFour) {
  struct Case {
    uint32_t w, h;
    DesktopSize want;
  };
  // Sizes round down to a multiple of four (1366x770 gives 1364x768), are capped at 8192 and are
  // raised to at least 64 (65x3 gives 64x64).
  const Case cases[] = {
      {1024, 768, {1024, 768}},    {1366, 770, {1364, 768}}, {8192, 8192, {8192, 8192}},
      {9000, 20000, {8192, 8192}}, {0, 0, {64, 64}},         {65, 3, {64, 64}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClampDesktopSize(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace kavu::platform
