/*
 * Tests KnownCertificates, which records one fingerprint per target name in a file, and
 * PluginNames, which turns a comma-separated plugin list into bare names. One store is walked
 * through a first use, a case-insensitive repeat, a second target, and a changed fingerprint that
 * Check reports without saving. An explicit Remember then replaces the old fingerprint, and a name
 * with a line break is refused.
 */
#include "platform/rdp/known_certificates.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/rdp/rdp_settings.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using Verdict = KnownCertificates::Verdict;

TEST(KnownCertificatesTest, KeepsTheFirstCertificateOfEachTargetAndNoticesAChange) {
  testing::TempDir dir;
  KnownCertificates store(dir.path() / "known_targets");
  std::string known;
  EXPECT_EQ(store.Check("TS1", "aa:bb", &known), Verdict::kFirstUse);
  EXPECT_EQ(store.Check("ts1", "aa:bb", &known), Verdict::kKnown) << "names compare without case";
  EXPECT_EQ(store.Check("TS2", "cc:dd", &known), Verdict::kFirstUse) << "kept per target";
  EXPECT_EQ(store.Check("ts1", "ee:ff", &known), Verdict::kChanged);
  EXPECT_EQ(known, "aa:bb");
  EXPECT_EQ(store.Check("ts1", "ee:ff", &known), Verdict::kChanged) << "a change is not kept";

  ASSERT_TRUE(store.Remember("TS1", "ee:ff"));
  EXPECT_EQ(store.Check("ts1", "ee:ff", &known), Verdict::kKnown);
  EXPECT_EQ(store.Check("ts2", "cc:dd", &known), Verdict::kKnown) << "other targets stay";
  // A name that would break the file's lines is never kept.
  EXPECT_FALSE(store.Remember("ts3 evil\nts1", "00"));
  EXPECT_EQ(store.Check("ts1", "ee:ff", &known), Verdict::kKnown);
}

TEST(PluginNamesTest, TakesBareNamesOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a.dll,b.dll", {"a", "b"}},
      {"rdpdr,SEAMLES.DLL,", {"rdpdr", "SEAMLES"}},
      {"", {}},
      {"../evil.dll,/tmp/x.so,ok_1-2", {"ok_1-2"}},
      {"c:\\x.dll,a b", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(PluginNames(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kavu::platform
