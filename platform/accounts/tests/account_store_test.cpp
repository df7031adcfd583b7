/*
 * Tests AccountStore on a temporary machine. The cases cover names that compare without case but
 * keep their case, password hashing and checking, name rules, refusal to touch a malformed file,
 * and concurrent writers whose changes all survive.
 */
#include "platform/accounts/account_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/accounts/account_identity.h"
#include "platform/accounts/account_names.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

constexpr int kFastKdf = 1000;

TEST(AccountStoreTest, UsersAndGroupsCompareWithoutCaseAndKeepTheirCase) {
  testing::TempMachine m;
  AccountStore store(m.machine(), kFastKdf);
  std::string error;
  ASSERT_TRUE(store.AddUser("Alice", "pw-a", &error)) << error;
  EXPECT_FALSE(store.AddUser("ALICE", "other", &error));
  EXPECT_NE(error.find("exists"), std::string::npos);
  ASSERT_TRUE(store.AddGroup("Remote Desktop Users"));
  EXPECT_FALSE(store.AddGroup("remote desktop users"));
  ASSERT_TRUE(store.AddGroup("Administrators"));
  ASSERT_TRUE(store.AddMember("ADMINISTRATORS", "alice"));
  ASSERT_TRUE(store.AddMember("remote desktop users", "ALICE"));
  // Adding an existing member again, in any case, succeeds and leaves one entry.
  ASSERT_TRUE(store.AddMember("Administrators", "Alice"));  // again: no second entry

  EXPECT_FALSE(store.AddMember("Administrators", "nobody", &error));
  EXPECT_NE(error.find("no user"), std::string::npos);
  EXPECT_FALSE(store.AddMember("Nobodies", "alice", &error));
  EXPECT_NE(error.find("no group"), std::string::npos);

  std::optional<AccountDatabase> db = store.Read();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->users.size(), 1u);
  EXPECT_EQ(db->users[0].name, "Alice");
  ASSERT_NE(db->FindUser("aLiCe"), nullptr);
  // Groups come in the order they were created, not the order Alice joined them: she joined
  // Administrators first.
  EXPECT_EQ(db->GroupsOf("ALICE"),
            (std::vector<std::string>{"Remote Desktop Users", "Administrators"}));
  EXPECT_EQ(db->FindGroup("administrators")->members, std::vector<std::string>{"Alice"});
  // An unknown user has no groups rather than an error.
  EXPECT_TRUE(db->GroupsOf("bob").empty());
}

TEST(AccountStoreTest, PasswordsAreCheckedAndChangedWithoutStoringThem) {
  testing::TempMachine m;
  AccountStore store(m.machine(), kFastKdf);
  ASSERT_TRUE(store.AddUser("bob", "first secret"));
  EXPECT_TRUE(store.CheckPassword("BOB", "first secret"));
  EXPECT_FALSE(store.CheckPassword("bob", "First secret"));
  EXPECT_FALSE(store.CheckPassword("nobody", "first secret"));

  ASSERT_TRUE(store.SetPassword("Bob", "second secret"));
  EXPECT_FALSE(store.CheckPassword("bob", "first secret"));
  EXPECT_TRUE(store.CheckPassword("bob", "second secret"));
  std::string error;
  EXPECT_FALSE(store.SetPassword("nobody", "x", &error));
  // The message must not echo the password given, here "x".
  EXPECT_EQ(error.find("x"), std::string::npos) << "an error shows no password";

  std::string text = testing::ReadFileText(store.file());
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // Only a hash is stored, prefixed with the scheme and the iteration count passed as kFastKdf.
  EXPECT_NE(text.find("pbkdf2-sha256$1000$"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(store.file().c_str(), &st), 0);
  // The account file is readable by its owner only, unlike the 0644 passwd and group files.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AccountStoreTest, RefusesBadNames) {
  testing::TempMachine m;
  AccountStore store(m.machine(), kFastKdf);
  for (const char* bad : {"", " alice", "alice ", "..", "a,b", "a|b", "a\\b", "a/b", "a:b", "a@b",
                          "a\tb", "a\nb", "abcdefghijklmnopqrstu"}) {
    EXPECT_FALSE(store.AddUser(bad, "pw")) << bad;
  }
  EXPECT_TRUE(store.AddUser("abcdefghijklmnopqrst", "pw"));
  EXPECT_TRUE(store.AddUser("first.last", "pw"));
  EXPECT_FALSE(store.AddGroup("a,b"));
  EXPECT_TRUE(store.AddGroup("Remote Desktop Users"));
  // Group names may have spaces and run to 256 characters; 257 is refused.
  EXPECT_TRUE(store.AddGroup(std::string(256, 'g')));
  EXPECT_FALSE(store.AddGroup(std::string(257, 'g')));
  // Domain names take letters, digits, _ and -, refuse dots and slashes, and a 16-letter name is
  // too long.
  EXPECT_TRUE(IsValidDomainName("CORP_1-x"));
  EXPECT_FALSE(IsValidDomainName("corp.example"));
  EXPECT_FALSE(IsValidDomainName("../x"));
  EXPECT_FALSE(IsValidDomainName("ABCDEFGHIJKLMNOP"));
}

TEST(AccountStoreTest, AMalformedFileIsUnreadableAndLeftAlone) {
  testing::TempMachine m;
  AccountStore store(m.machine(), kFastKdf);
  // With no file yet, Read gives an empty database rather than failing.
  EXPECT_TRUE(store.Read().has_value()) << "a machine without accounts has an empty file";
  {
    std::ofstream out(store.file());
    out << "user\tonly-two-fields\n";
  }
  // A user line with only two fields makes the whole file unreadable.
  EXPECT_FALSE(store.Read().has_value());
  std::string error;
  EXPECT_FALSE(store.AddUser("carol", "pw", &error));
  EXPECT_FALSE(store.CheckPassword("only-two-fields", ""));
  // The failed AddUser left the file exactly as it was.
  EXPECT_EQ(testing::ReadFileText(store.file()), "user\tonly-two-fields\n");
}

TEST(AccountStoreTest, ConcurrentWritersLoseNoChange) {
  testing::TempMachine m;
  ASSERT_TRUE(AccountStore(m.machine(), kFastKdf).AddGroup("Users"));
  constexpr int kWriters = 6, kEach = 5;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      AccountStore store(m.machine(), kFastKdf);  // its own lock descriptor per writer
      for (int i = 0; i < kEach; ++i) {
        std::string name = "u" + std::to_string(w) + "_" + std::to_string(i);
        EXPECT_TRUE(store.AddUser(name, "pw"));
        EXPECT_TRUE(store.AddMember("Users", name));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  std::optional<AccountDatabase> db = AccountStore(m.machine()).Read();
  ASSERT_TRUE(db);
  // 6 writers × 5 adds give 30 users and 30 members; any lost read-change-write would show as
  // fewer.
  EXPECT_EQ(db->users.size(), size_t{kWriters * kEach});
  EXPECT_EQ(db->FindGroup("Users")->members.size(), size_t{kWriters * kEach});
  // Every account has ids of its own, and the passwd file that the last change wrote names all.
  std::set<uint32_t> uids;
  for (const UserAccount& u : db->users) uids.insert(u.uid);
  EXPECT_EQ(uids.size(), db->users.size());
  // The uids are distinct, and none of them is 0.
  EXPECT_EQ(uids.count(0), 0u);
  std::string passwd = testing::ReadFileText(PasswdFileOf(m.machine()));
  for (const UserAccount& u : db->users) {
    EXPECT_NE(passwd.find(u.name + ":x:" + std::to_string(u.uid) + ":"), std::string::npos)
        << u.name;
  }
  // No temporary file is left beside the store.
  for (const auto& entry :
       std::filesystem::directory_iterator(AccountStore::FileOf(m.machine()).parent_path())) {
    // Temporary files from WriteFileAtomically, whose names contain ".tmp.", must all have been
    // renamed away.
    EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace kavu::platform
