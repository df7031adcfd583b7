/*
 * Tests DataProtection against throwaway machines: round trips, the key file's mode and size, one
 * key under concurrent first use, refusal of changed, foreign or malformed text and of key files
 * with loose modes, and the user and client scopes. Tests that need root drop to another user in a
 * child whose exit code reports the outcome, and skip otherwise.
 */
#include "platform/protect/data_protection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/as_other_user.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using testing::TempMachine;

TEST(DataProtectionTest, SealsAndOpensUnderTheMachineKey) {
  TempMachine m;
  DataProtection protect(m.machine());
  // The secrets include empty, a NUL inside and 200 bytes of 0xff.
  for (std::string secret : {std::string(), std::string("x"), std::string("farm-key-in-clear"),
                             std::string(200, '\xff'), std::string("a\0b", 3)}) {
    std::string sealed;
    ASSERT_EQ(protect.Seal(secret, &sealed), ProtectResult::kOk);
    EXPECT_TRUE(DataProtection::IsSealed(sealed));
    // (A short secret may turn up in base64 by chance.)
    if (secret.size() >= 8) {
      // Checked only from eight bytes on, since a shorter secret could appear inside the base64 by
      // chance.
      EXPECT_EQ(sealed.find(secret), std::string::npos);
    }
    std::string plain = "left over";
    // Another instance reads the same key file.
    ASSERT_EQ(DataProtection(m.machine()).Open(sealed, &plain), ProtectResult::kOk);
    EXPECT_EQ(plain, secret);
  }
}

TEST(DataProtectionTest, TheKeyFileIsPrivateAndMadeOnce) {
  TempMachine m;
  DataProtection protect(m.machine());
  std::string first;
  std::string second;
  ASSERT_EQ(protect.Seal("secret", &first), ProtectResult::kOk);
  struct stat st {};
  ASSERT_EQ(::stat(protect.KeyFile().c_str(), &st), 0);
  // The first Seal made the key: owner-only and exactly 32 bytes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(protect.Seal("secret", &second), ProtectResult::kOk);
  // A fresh nonce every time, under the same key.
  EXPECT_NE(first, second);
  std::string plain;
  EXPECT_EQ(protect.Open(first, &plain), ProtectResult::kOk);
  EXPECT_EQ(plain, "secret");
}

// Eight threads make the first key at once; only one link wins, and every text must still open
// under the surviving key.
TEST(DataProtectionTest, FirstUsesAtOnceAgreeOnOneKey) {
  TempMachine m;
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back(
        [&, i] { DataProtection(m.machine()).Seal("secret " + std::to_string(i), &sealed[i]); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string plain;
    EXPECT_EQ(DataProtection(m.machine()).Open(sealed[i], &plain), ProtectResult::kOk) << i;
    EXPECT_EQ(plain, "secret " + std::to_string(i));
  }
}

TEST(DataProtectionTest, RefusesWhatItCannotTrust) {
  TempMachine m;
  TempMachine other;
  DataProtection protect(m.machine());
  std::string sealed;
  ASSERT_EQ(protect.Seal("secret", &sealed), ProtectResult::kOk);
  std::string changed = sealed;
  // Index 20 after the marker lies in base64 group 20..23, bytes 15..17 of the blob, which hold
  // cipher text of "secret"; whether or not the flipped character still decodes, the result is
  // kDamaged.
  changed[DataProtection::kSealedMarker.size() + 20] ^= 1;
  std::string foreign;
  ASSERT_EQ(DataProtection(other.machine()).Seal("secret", &foreign), ProtectResult::kOk);

  struct Case {
    std::string text;
    ProtectResult expected;
  };
  // Removing four characters keeps the length a multiple of four: 48 characters become 44, and 33
  // bytes still pass the minimum, so the tag check fails; "not base64!" has 11 characters.
  for (const Case& c : std::vector<Case>{
           {"secret", ProtectResult::kNotSealed},
           {changed, ProtectResult::kDamaged},
           {sealed.substr(0, sealed.size() - 4), ProtectResult::kDamaged},
           {std::string(DataProtection::kSealedMarker) + "AAAA", ProtectResult::kDamaged},
           {std::string(DataProtection::kSealedMarker) + "not base64!", ProtectResult::kDamaged},
           {foreign, ProtectResult::kDamaged},
       }) {
    std::string plain = "left over";
    EXPECT_EQ(protect.Open(c.text, &plain), c.expected) << c.text;
    // Each failure leaves `plain` empty rather than "left over".
    EXPECT_EQ(plain, "");
  }
}

TEST(DataProtectionTest, AKeyOthersCouldReadIsRefused) {
  TempMachine m;
  DataProtection protect(m.machine());
  std::string sealed;
  ASSERT_EQ(protect.Seal("secret", &sealed), ProtectResult::kOk);
  // 0644 fails the 077 mask for the machine key.
  ASSERT_EQ(::chmod(protect.KeyFile().c_str(), 0644), 0);
  std::string plain;
  EXPECT_EQ(protect.Open(sealed, &plain), ProtectResult::kAccessDenied);
  // Seal is refused too, because the key exists and ReadKey runs on it.
  EXPECT_EQ(protect.Seal("more", &sealed), ProtectResult::kAccessDenied);
}

TEST(DataProtectionTest, OnlyTheAdministratorUsesTheKey) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempMachine m;
  std::string sealed;
  ASSERT_EQ(DataProtection(m.machine()).Seal("secret", &sealed), ProtectResult::kOk);
  testing::OtherUserResult child = testing::RunAsNobody(m.root(), [&](std::string*) {
    DataProtection protect(m.machine());
    std::string plain;
    std::string more;
    // Both calls are expected to be stopped by the administrator check in LoadKey, with nothing
    // written to `plain`.
    bool refused = protect.Open(sealed, &plain) == ProtectResult::kAccessDenied &&
                   protect.Seal("x", &more) == ProtectResult::kAccessDenied && plain.empty();
    // Not through the layer either: the file itself is closed to others.
    bool unreadable = ::open(protect.KeyFile().c_str(), O_RDONLY) < 0;
    return refused && unreadable ? 0 : 1;
  });
  // The child's return value comes back as its exit code.
  EXPECT_EQ(child.exit_code, 0);
}

TEST(DataProtectionTest, NothingOpensBeforeAKeyExists) {
  TempMachine m;
  TempMachine other;
  std::string sealed;
  ASSERT_EQ(DataProtection(other.machine()).Seal("secret", &sealed), ProtectResult::kOk);
  DataProtection protect(m.machine());
  std::string plain;
  // The other machine's text is well formed, but this machine has no key yet, so the file fails to
  // open and gives kKeyFailed.
  EXPECT_EQ(protect.Open(sealed, &plain), ProtectResult::kKeyFailed);
  // Opening makes no key.
  EXPECT_FALSE(std::filesystem::exists(protect.KeyFile()));
}

TEST(DataProtectionTest, AUserKeyLivesInTheProfileAndIsItsOwnScope) {
  TempMachine m;
  DataProtection user(m.machine(), ProtectScope::kUser, "alice");
  EXPECT_EQ(user.KeyFile(), m.machine().ProfilesDirectory() / "alice" / "protect.key");
  std::string sealed;
  ASSERT_EQ(user.Seal("cached password", &sealed), ProtectResult::kOk);
  struct stat st {};
  ASSERT_EQ(::stat(user.KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Owned by the effective user, as LoadKey sets for kUser.
  EXPECT_EQ(st.st_uid, ::geteuid());
  std::string plain;
  ASSERT_EQ(DataProtection(m.machine(), ProtectScope::kUser, "alice").Open(sealed, &plain),
            ProtectResult::kOk);
  EXPECT_EQ(plain, "cached password");

  // Another user's key, and the machine's, do not open it; nor does the user key open the
  // machine's text.
  std::string bob_sealed;
  ASSERT_EQ(DataProtection(m.machine(), ProtectScope::kUser, "bob").Seal("x", &bob_sealed),
            ProtectResult::kOk);
  // Bob's key exists and differs, so the result is kDamaged rather than kKeyFailed.
  EXPECT_EQ(DataProtection(m.machine(), ProtectScope::kUser, "bob").Open(sealed, &plain),
            ProtectResult::kDamaged);
  std::string machine_sealed;
  ASSERT_EQ(DataProtection(m.machine()).Seal("x", &machine_sealed), ProtectResult::kOk);
  EXPECT_EQ(DataProtection(m.machine()).Open(sealed, &plain), ProtectResult::kDamaged);
  EXPECT_EQ(user.Open(machine_sealed, &plain), ProtectResult::kDamaged);
  EXPECT_EQ(plain, "");
}

TEST(DataProtectionTest, TheCallingUserNamesTheProfile) {
  TempMachine m;
  const char* old = std::getenv("KAVU_USER");
  std::string saved = old ? old : "";
  ::setenv("KAVU_USER", "carol", 1);
  // The constructor resolves the user while KAVU_USER is set; restoring the variable first keeps
  // other tests unaffected.
  std::filesystem::path key = DataProtection(m.machine(), ProtectScope::kUser).KeyFile();
  if (old) {
    ::setenv("KAVU_USER", saved.c_str(), 1);
  } else {
    ::unsetenv("KAVU_USER");
  }
  EXPECT_EQ(key, m.machine().ProfilesDirectory() / "carol" / "protect.key");
}

TEST(DataProtectionTest, AUserNameThatLeavesTheProfilesHasNoKey) {
  TempMachine m;
  for (const std::string& name :
       std::vector<std::string>{"..", ".", "a/b", "..\\x", std::string("a\0b", 3)}) {
    DataProtection protect(m.machine(), ProtectScope::kUser, name);
    std::string sealed;
    EXPECT_EQ(protect.Seal("x", &sealed), ProtectResult::kKeyFailed) << name;
  }
  // Nothing was made at the machine root on the way.
  EXPECT_FALSE(std::filesystem::exists(m.root() / "protect.key"));
}

TEST(DataProtectionTest, AUserKeyOthersCouldReadIsRefused) {
  TempMachine m;
  DataProtection protect(m.machine(), ProtectScope::kUser, "alice");
  std::string sealed;
  ASSERT_EQ(protect.Seal("secret", &sealed), ProtectResult::kOk);
  // 0640 would pass the client key's mask, but the user scope allows no group bits.
  ASSERT_EQ(::chmod(protect.KeyFile().c_str(), 0640), 0);
  std::string plain;
  EXPECT_EQ(protect.Open(sealed, &plain), ProtectResult::kAccessDenied);
}

TEST(DataProtectionTest, TheClientKeyIsTheMachineUsersOwnScope) {
  TempMachine m;
  TempMachine other;
  DataProtection client(m.machine(), ProtectScope::kClient);
  EXPECT_EQ(client.KeyFile(), m.machine().SystemDirectory() / "protect-client.key");
  EXPECT_NE(client.KeyFile(), DataProtection(m.machine()).KeyFile());
  std::string sealed;
  ASSERT_EQ(client.Seal("relay secret", &sealed), ProtectResult::kOk);
  struct stat st {};
  struct stat root_st {};
  ASSERT_EQ(::stat(client.KeyFile().c_str(), &st), 0);
  ASSERT_EQ(::stat(m.root().c_str(), &root_st), 0);
  // Group-readable and in the group of the machine's root, as MakeKey sets with group_reads.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, root_st.st_gid);
  std::string plain;
  ASSERT_EQ(DataProtection(m.machine(), ProtectScope::kClient).Open(sealed, &plain),
            ProtectResult::kOk);
  EXPECT_EQ(plain, "relay secret");

  // Neither the administrator's key nor another machine's client key opens it, and the client
  // key opens nothing sealed under the administrator's.
  std::string admin_sealed;
  ASSERT_EQ(DataProtection(m.machine()).Seal("farm key", &admin_sealed), ProtectResult::kOk);
  std::string foreign;
  ASSERT_EQ(DataProtection(other.machine(), ProtectScope::kClient).Seal("x", &foreign),
            ProtectResult::kOk);
  EXPECT_EQ(DataProtection(m.machine()).Open(sealed, &plain), ProtectResult::kDamaged);
  EXPECT_EQ(client.Open(admin_sealed, &plain), ProtectResult::kDamaged);
  // The other machine's client key exists and differs, so this is a tag failure.
  EXPECT_EQ(client.Open(foreign, &plain), ProtectResult::kDamaged);
  EXPECT_EQ(plain, "");

  // Readable by everyone, or writable by the group, it is refused.
  for (mode_t mode : {0644, 0660}) {
    // 0644 gives others read and 0660 gives group write; both fail the 037 mask.
    ASSERT_EQ(::chmod(client.KeyFile().c_str(), mode), 0);
    EXPECT_EQ(client.Open(sealed, &plain), ProtectResult::kAccessDenied) << mode;
  }
}

TEST(DataProtectionTest, TheMachinesUsersOpenTheClientKeyAndNoOneElseDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  struct Case {
    bool in_machine_group;
    int expected;  // what the child reports: 0 opened, 1 refused
  };
  for (const Case& c : {Case{true, 0}, Case{false, 1}}) {
    SCOPED_TRACE(c.in_machine_group);
    TempMachine m;
    // The machine's users are the group of its root; nobody's group is made that group here.
    if (c.in_machine_group) {
      // Only in this case is the root's group changed before the client key is made, so the key
      // takes the new group.
      ASSERT_EQ(::chown(m.root().c_str(), static_cast<uid_t>(-1), testing::kNobodyUid), 0);
    }
    std::string sealed;
    std::string admin_sealed;
    // Run as root, so the client key is made here with the root's group.
    ASSERT_EQ(DataProtection(m.machine(), ProtectScope::kClient).Seal("relay secret", &sealed),
              ProtectResult::kOk);
    ASSERT_EQ(DataProtection(m.machine()).Seal("farm key", &admin_sealed), ProtectResult::kOk);
    testing::OtherUserResult child = testing::RunAsNobody(m.root(), [&](std::string* text) {
      std::string plain;
      ProtectResult opened =
          DataProtection(m.machine(), ProtectScope::kClient).Open(sealed, &plain);
      std::string more;
      // The administrator's key stays closed to every user, and no user makes a key.
      bool admin_closed =
          DataProtection(m.machine()).Open(admin_sealed, &more) == ProtectResult::kAccessDenied;
      *text = DataProtection::Describe(opened);
      // Exit codes 2 and 3 mark outcomes neither case expects.
      if (!admin_closed) return 2;
      if (opened == ProtectResult::kOk && plain == "relay secret") return 0;
      return opened == ProtectResult::kAccessDenied && plain.empty() ? 1 : 3;
    });
    // The child's text is the description of its Open result.
    EXPECT_EQ(child.exit_code, c.expected) << child.text;
  }
}

TEST(DataProtectionTest, OnlyTheAdministratorMakesTheClientKey) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempMachine m;
  // Even with the root's group changed, the child may not make the client key.
  ASSERT_EQ(::chown(m.root().c_str(), static_cast<uid_t>(-1), testing::kNobodyUid), 0);
  testing::OtherUserResult child = testing::RunAsNobody(m.root(), [&](std::string*) {
    std::string sealed;
    return DataProtection(m.machine(), ProtectScope::kClient).Seal("x", &sealed) ==
                   ProtectResult::kAccessDenied
               ? 0
               : 1;
  });
  EXPECT_EQ(child.exit_code, 0);
  // The refused Seal left no key file behind.
  EXPECT_FALSE(
      std::filesystem::exists(DataProtection(m.machine(), ProtectScope::kClient).KeyFile()));
}

}  // namespace
}  // namespace kavu::platform
