/*
 * Tests DomainStore, which keeps each domain in one file in a domains folder beside the machine
 * roots. Names match in any case, malformed files read as unknown domains, and concurrent writers
 * lose no change.
 */
#include "platform/accounts/domain_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

TEST(DomainStoreTest, OneFileBesideTheRootsFoundInAnyCase) {
  testing::TempDir dir;
  MachineConfig c;
  c.name = "DC1";
  Machine dc = testing::MachineIn(dir, c);
  c.name = "TS1";
  Machine ts1 = testing::MachineIn(dir, c);
  DomainStore from_dc(dc), from_ts1(ts1);
  EXPECT_EQ(DomainStore::DirectoryOf(dc), dir.path() / "domains");
  // The file name is the domain upper-cased plus ".conf", so any spelling reaches the same file.
  EXPECT_EQ(from_dc.FileOf("corp"), dir.path() / "domains" / "CORP.conf");

  std::string error;
  ASSERT_TRUE(from_dc.Create("Corp", "DC1", &error)) << error;
  // Both machines see the same file, so TS1 cannot create CORP again.
  EXPECT_FALSE(from_ts1.Create("CORP", "TS1", &error));
  EXPECT_NE(error.find("exists"), std::string::npos);
  ASSERT_TRUE(from_ts1.AddGroup("corp", "Domain Users"));
  EXPECT_FALSE(from_dc.AddGroup("Corp", "DOMAIN USERS"));
  ASSERT_TRUE(from_dc.AddMember("CORP", "domain users", "alice"));
  // The same member in another case is not added twice: the group lists only "alice".
  ASSERT_TRUE(from_dc.AddMember("CORP", "domain users", "ALICE"));
  EXPECT_FALSE(from_dc.AddMember("CORP", "Sales", "alice", &error));
  EXPECT_FALSE(from_dc.AddMember("CORP", "Domain Users", "a\tb", &error));
  EXPECT_FALSE(from_dc.AddGroup("West", "Sales", &error));
  EXPECT_NE(error.find("no domain"), std::string::npos);
  // A name that could leave the folder is refused, and so is a controller with a backslash.
  EXPECT_FALSE(from_dc.Create("../evil", "DC1"));
  EXPECT_FALSE(from_dc.Create("West", "DC\\1"));

  std::optional<DomainRecord> d = from_ts1.Read("cOrP");
  ASSERT_TRUE(d);
  // Read in any case returns the spelling given at creation.
  EXPECT_EQ(d->name, "Corp");
  EXPECT_EQ(d->controller, "DC1");
  ASSERT_EQ(d->groups.size(), 1u);
  EXPECT_EQ(d->groups[0].name, "Domain Users");
  EXPECT_EQ(d->groups[0].members, std::vector<std::string>{"alice"});
  EXPECT_EQ(d->GroupsOf("Alice"), std::vector<std::string>{"Domain Users"});
  EXPECT_FALSE(from_ts1.Read("West"));
  ASSERT_EQ(from_ts1.List().size(), 1u);
}

TEST(DomainStoreTest, MalformedOrMismatchedFilesAreUnknownDomains) {
  testing::TempDir dir;
  // Constructed from a folder path directly, with no machine.
  DomainStore store(dir.path() / "domains");
  std::filesystem::create_directories(dir.path() / "domains");
  struct Case {
    const char* text;
    bool readable;
  } cases[] = {
      {"domain\tCORP\ncontroller\tDC1\n", true},
      {"domain\tCORP\ncontroller\tDC1\ngroup\tsales\n", true},
      {"domain\tCORP\n", false},                              // no controller
      {"controller\tDC1\n", false},                           // no name
      {"domain\tWEST\ncontroller\tDC1\n", false},             // names another domain
      {"domain\tCORP\ncontroller\tDC1\nmember\tx\n", false},  // unknown line
  };
  for (const Case& c : cases) {
    std::ofstream(store.FileOf("CORP"), std::ios::trunc) << c.text;
    // A readable file needs a domain line matching the file and a controller line. A group line
    // may follow, and an unknown line makes the file unreadable.
    EXPECT_EQ(store.Read("corp").has_value(), c.readable) << c.text;
    if (!c.readable) {
      // An unreadable file also refuses changes.
      EXPECT_FALSE(store.AddGroup("CORP", "x")) << c.text;
    }
  }
}

TEST(DomainStoreTest, ConcurrentWritersLoseNoChange) {
  testing::TempDir dir;
  DomainStore setup(dir.path() / "domains");
  ASSERT_TRUE(setup.Create("CORP", "DC1"));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      DomainStore store(dir.path() / "domains");
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(store.AddGroup("CORP", "g" + std::to_string(w) + "_" + std::to_string(i)));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(setup.Read("CORP"));
  // 4 writers × 10 groups: all 40 survive.
  EXPECT_EQ(setup.Read("CORP")->groups.size(), 40u);
}

}  // namespace
}  // namespace kavu::platform
