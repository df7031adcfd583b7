/*
 * Tests HostsResolver against a hosts file written into a temporary directory. Each line gives a
 * name and then an address. Lookups ignore case and surrounding spaces, answer from the file
 * before the system resolver, and let a later line for a name override an earlier one. Comment
 * lines, lines without an address and lines with a non-numeric address give no entry, while
 * numeric text resolves to itself. Entries written after the resolver was built are found by it.
 */
#include "platform/net/hosts_resolver.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

class HostsResolverTest : public ::testing::Test {
 protected:
  void WriteHosts(const std::string& text) {
    // The default ofstream mode truncates, so each call replaces the whole file.
    std::ofstream out(hosts_);
    out << text;
  }
  testing::TempDir dir_;
  // Declared after dir_, so dir_ is already constructed when this path is built from it.
  std::filesystem::path hosts_ = dir_.path() / "hosts";
};

TEST_F(HostsResolverTest, HostsFileAnswersBeforeTheSystem) {
  // "localhost" is known to the system as 127.0.0.1; the hosts file must win.
  WriteHosts(
      "TS1 127.0.0.11\n"
      "# comment 127.0.0.99\n"
      "\n"
      "localhost 127.0.0.42\n"
      "ts2 127.0.0.12\n"
      "broken\n"
      "TS2 127.0.0.13\n"
      "bad not-an-address\n");
  // Only the final LOCALHOST check uses this resolver; the table goes through hosts_only, so no
  // case can be answered by the system.
  HostsResolver resolver(hosts_);
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"TS1", "127.0.0.11"},        {"ts1", "127.0.0.11"}, {"  Ts1 ", "127.0.0.11"},
      {"localhost", "127.0.0.42"},  {"TS2", "127.0.0.13"},  // the last line for a name wins
      {"127.0.0.77", "127.0.0.77"}, {"::1", "::1"},        {"#", std::nullopt},
      {"bad", std::nullopt},        {"", std::nullopt},
  };
  HostsResolver hosts_only(hosts_, /*use_system=*/false);
  for (const Case& c : cases) {
    EXPECT_EQ(hosts_only.Resolve(c.name), c.expected) << c.name;
  }
  EXPECT_EQ(resolver.Resolve("LOCALHOST"), "127.0.0.42");
}

TEST_F(HostsResolverTest, FallsBackToTheSystemResolver) {
  WriteHosts("TS1 127.0.0.11\n");
  HostsResolver resolver(hosts_);
  std::optional<std::string> system = ResolveWithSystem("localhost");
  if (!system) GTEST_SKIP() << "the system resolver does not know localhost here";
  EXPECT_EQ(resolver.Resolve("localhost"), system);
  // Without the system, localhost has no entry in this file.
  EXPECT_EQ(HostsResolver(hosts_, false).Resolve("localhost"), std::nullopt);
  EXPECT_EQ(resolver.Resolve("no-such-host.invalid"), std::nullopt);
}

TEST_F(HostsResolverTest, MissingFileLeavesTheSystem) {
  HostsResolver resolver(dir_.path() / "absent");
  EXPECT_EQ(resolver.LookUpHostsFile("TS1"), std::nullopt);
  // A numeric address still resolves to itself when the file does not exist.
  EXPECT_EQ(resolver.Resolve("127.0.0.5"), "127.0.0.5");
}

TEST_F(HostsResolverTest, SeesEntriesAddedByOthersAtOnce) {
  HostsResolver resolver(hosts_, false);
  EXPECT_EQ(resolver.Resolve("TS3"), std::nullopt);
  // The entry is written after `resolver` was built, yet the next lookup finds it.
  ASSERT_TRUE(SetHostsEntry(hosts_, "TS3", "127.0.0.13"));
  EXPECT_EQ(resolver.Resolve("ts3"), "127.0.0.13");
}

}  // namespace
}  // namespace kavu::platform
