/*
 * Tests SqliteRegistry against hives on a temporary machine. It covers absent versus empty values,
 * names that compare without case but keep their first case, and key and value names taken
 * literally rather than as SQL or patterns. It also covers type round trips, tree deletion,
 * dynamic values, unreadable or replaced hive files, and sharing across processes. The fixture's
 * registry serves the user alice. Tests that need other processes fork, and tests that need other
 * uids drop privileges and skip unless run as root.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/accounts/account_identity.h"
#include "platform/accounts/account_store.h"
#include "platform/registry/registry_sqlite.h"
#include "tests/support/as_other_user.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using testing::TempMachine;

constexpr std::string_view kKey = "SOFTWARE\\Brennholt\\Kavu\\LocalParams";

class RegistryTest : public ::testing::Test {
 protected:
  TempMachine tm_;
  // "alice" names the HKCU hive. Her folder exists only once something writes HKCU, as the
  // missing-hive test checks.
  SqliteRegistry reg_{tm_.machine(), "alice"};
};

TEST_F(RegistryTest, AbsentAndEmptyDiffer) {
  ASSERT_EQ(reg_.CreateKey(Hive::kLocalMachine, kKey), kErrorSuccess);
  // A nullptr out asks only whether the value exists. An absent value gives kErrorFileNotFound,
  // while the empty string set below is found.
  EXPECT_EQ(reg_.QueryValue(Hive::kLocalMachine, kKey, "SSL_Port", nullptr), kErrorFileNotFound);
  ASSERT_EQ(reg_.SetValue(Hive::kLocalMachine, kKey, "SSL_Port", RegValue::Sz("")), kErrorSuccess);
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, kKey, "SSL_Port"),
            std::optional<std::string>(""));
  EXPECT_EQ(reg_.DeleteValue(Hive::kLocalMachine, kKey, "SSL_Port"), kErrorSuccess);
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, kKey, "SSL_Port"), std::nullopt);
  // A second delete of the same value reports not found rather than success.
  EXPECT_EQ(reg_.DeleteValue(Hive::kLocalMachine, kKey, "SSL_Port"), kErrorFileNotFound);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepCase) {
  ASSERT_EQ(WriteRegString(reg_, Hive::kLocalMachine, "Software\\MixedCase\\Sub", "MyValue", "1"),
            kErrorSuccess);
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, "SOFTWARE\\MIXEDCASE\\SUB", "myvalue"), "1");
  // Leading and trailing backslashes still open the same key.
  EXPECT_EQ(reg_.OpenKey(Hive::kLocalMachine, "\\software\\mixedcase\\"), kErrorSuccess);
  // A differently cased name replaces the existing value rather than adding one, and enumeration
  // keeps the case of the first write, "MyValue".
  ASSERT_EQ(
      reg_.SetValue(Hive::kLocalMachine, "software\\mixedcase\\sub", "MYVALUE", RegValue::Dword(7)),
      kErrorSuccess);
  std::vector<std::string> names;
  ASSERT_EQ(reg_.EnumValues(Hive::kLocalMachine, "SOFTWARE\\MixedCase\\Sub", &names),
            kErrorSuccess);
  EXPECT_EQ(names, std::vector<std::string>{"MyValue"});
  EXPECT_EQ(ReadRegDword(reg_, Hive::kLocalMachine, "Software\\MixedCase\\Sub", "MyValue"), 7u);
  ASSERT_EQ(reg_.EnumKeys(Hive::kLocalMachine, "SOFTWARE", &names), kErrorSuccess);
  EXPECT_EQ(names, std::vector<std::string>{"MixedCase"});
}

TEST_F(RegistryTest, ValueNamesAreData) {
  ASSERT_EQ(reg_.CreateKey(Hive::kLocalMachine, "A"), kErrorSuccess);
  // The name holds a backslash, a quote, SQL text and the LIKE wildcards % and _. It must be
  // stored as a literal value name, not as a path, SQL or pattern.
  const std::string odd = "x\\y'); DROP TABLE vals; --%_";
  ASSERT_EQ(reg_.SetValue(Hive::kLocalMachine, "A", odd, RegValue::Sz("v")), kErrorSuccess);
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, "A", odd), "v");
  // The backslash in a value name does not create a subkey A\x.
  EXPECT_EQ(reg_.OpenKey(Hive::kLocalMachine, "A\\x"), kErrorFileNotFound);
  ASSERT_EQ(reg_.CreateKey(Hive::kLocalMachine, "A%"), kErrorSuccess);
  ASSERT_EQ(reg_.CreateKey(Hive::kLocalMachine, "AB\\C"), kErrorSuccess);
  // If % worked as a wildcard, "A%" would match "AB\C". DeleteTree must remove only A% itself, and
  // A keeps its value.
  ASSERT_EQ(reg_.DeleteTree(Hive::kLocalMachine, "A%"), kErrorSuccess);
  EXPECT_EQ(reg_.OpenKey(Hive::kLocalMachine, "AB\\C"), kErrorSuccess);
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, "A", odd), "v");
}

TEST_F(RegistryTest, TypesRoundTrip) {
  ASSERT_EQ(reg_.CreateKey(Hive::kLocalMachine, "T"), kErrorSuccess);
  // MultiSz({}) checks that the single-NUL empty list round-trips. The binary bytes 0 and 255
  // check both ends of the byte range.
  std::vector<RegValue> values = {RegValue::Sz("text"), RegValue::Dword(0xDEADBEEF),
                                  RegValue::MultiSz({"a", "bc", "def"}), RegValue::MultiSz({}),
                                  RegValue::Binary({0, 1, 2, 255})};
  for (size_t i = 0; i < values.size(); ++i) {
    std::string name = "v" + std::to_string(i);
    ASSERT_EQ(reg_.SetValue(Hive::kLocalMachine, "T", name, values[i]), kErrorSuccess);
    RegValue back;
    ASSERT_EQ(reg_.QueryValue(Hive::kLocalMachine, "T", name, &back), kErrorSuccess);
    EXPECT_EQ(back, values[i]) << name;
  }
  RegValue multi;
  reg_.QueryValue(Hive::kLocalMachine, "T", "v2", &multi);
  EXPECT_EQ(multi.AsMultiSz(), (std::vector<std::string>{"a", "bc", "def"}));
  // AsString accepts only sz and expand sz, so a multi-string reads as nullopt.
  EXPECT_EQ(multi.AsString(), std::nullopt);
}

TEST_F(RegistryTest, DeleteKeyRefusesSubkeysDeleteTreeDoesNot) {
  ASSERT_EQ(WriteRegString(reg_, Hive::kLocalMachine, "P\\C\\G", "n", "v"), kErrorSuccess);
  // A key with subkeys is refused with access denied rather than a code of its own.
  EXPECT_EQ(reg_.DeleteKey(Hive::kLocalMachine, "P"), kErrorAccessDenied);
  // Lowercase "p" deletes P and everything below it, because names compare without case.
  EXPECT_EQ(reg_.DeleteTree(Hive::kLocalMachine, "p"), kErrorSuccess);
  EXPECT_EQ(reg_.OpenKey(Hive::kLocalMachine, "P\\C\\G"), kErrorFileNotFound);
  EXPECT_EQ(reg_.DeleteTree(Hive::kLocalMachine, "P"), kErrorFileNotFound);
  // SetValue does not recreate a deleted key; only CreateKey does.
  EXPECT_EQ(reg_.SetValue(Hive::kLocalMachine, "P", "n", RegValue::Sz("v")), kErrorFileNotFound);
}

TEST_F(RegistryTest, DynamicValuesYieldToStoredOnes) {
  // The temporary machine's name, TS1, is answered with nothing stored.
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, kComputerNameKey, "ComputerName"), "TS1");
  auto n = ReadRegString(reg_, Hive::kLocalMachine, kEnvironmentKey, "NUMBER_OF_PROCESSORS");
  ASSERT_TRUE(n.has_value());
  // The expected count is taken from sysconf's online processors, the same source the registry
  // reports.
  EXPECT_EQ(*n, std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
  // A stored value under the same key and name hides the dynamic one from then on.
  ASSERT_EQ(reg_.SetValue(Hive::kLocalMachine, kEnvironmentKey, "NUMBER_OF_PROCESSORS",
                          RegValue::Sz("abc")),
            kErrorSuccess);
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, kEnvironmentKey, "NUMBER_OF_PROCESSORS"),
            "abc");
}

TEST_F(RegistryTest, ReadsOfMissingHiveCreateNothing) {
  // Reads on a missing hive report not found and must create neither the HKCR file nor alice's
  // folder, as checked below.
  EXPECT_EQ(reg_.OpenKey(Hive::kCurrentUser, "Software"), kErrorFileNotFound);
  EXPECT_EQ(reg_.QueryValue(Hive::kClassesRoot, ".tavik", "", nullptr), kErrorFileNotFound);
  EXPECT_FALSE(std::filesystem::exists(tm_.root() / "registry" / "HKCR.db"));
  EXPECT_FALSE(std::filesystem::exists(SqliteRegistry::UserHiveFolder(tm_.machine(), "alice")));
}

// A hive that is there but cannot be read is an error, not an empty registry: readers tell
// absent values (defaults apply) from a registry that failed them. A hive another process is
// only creating (no tables yet) holds nothing.
TEST_F(RegistryTest, AnUnreadableHiveIsAnErrorNotAbsence) {
  const std::filesystem::path hive = tm_.root() / "registry" / "HKLM.db";
  struct Case {
    const char* what;
    std::string contents;
    RegResult expected;
  };
  // 4096 bytes of 'x' cannot be opened as a database, so the result is kErrorBadDb. An empty file
  // is how a hive looks before another process has made its tables, so it counts as absent.
  const Case cases[] = {
      {"not a database", std::string(4096, 'x'), kErrorBadDb},
      {"being created", "", kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is overwritten before a fresh SqliteRegistry opens it, so no connection is kept
    // from the earlier case.
    std::ofstream(hive, std::ios::binary | std::ios::trunc) << c.contents;
    SqliteRegistry reg(tm_.machine());
    // The vector is pre-filled to show that a failing enumeration also clears its output.
    std::vector<std::string> names = {"left over"};
    EXPECT_EQ(reg.OpenKey(Hive::kLocalMachine, kKey), c.expected);
    EXPECT_EQ(reg.QueryValue(Hive::kLocalMachine, kKey, "X", nullptr), c.expected);
    EXPECT_EQ(reg.EnumKeys(Hive::kLocalMachine, kKey, &names), c.expected);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(reg.EnumValues(Hive::kLocalMachine, kKey, &names), c.expected);
    EXPECT_TRUE(names.empty());
    // What the machine answers itself does not come from the hive.
    EXPECT_EQ(ReadRegString(reg, Hive::kLocalMachine, kComputerNameKey, "ComputerName"), "TS1");
  }
}

TEST_F(RegistryTest, CurrentUserIsPerUser) {
  ASSERT_EQ(WriteRegString(reg_, Hive::kCurrentUser, kClientKey, "user", "alice"), kErrorSuccess);
  SqliteRegistry bob(tm_.machine(), "bob");
  EXPECT_EQ(ReadRegString(bob, Hive::kCurrentUser, kClientKey, "user"), std::nullopt);
  // "ALICE" reaches alice's hive, so the user name compares without case when the folder is
  // picked.
  SqliteRegistry alice_again(tm_.machine(), "ALICE");
  EXPECT_EQ(ReadRegString(alice_again, Hive::kCurrentUser, kClientKey, "user"), "alice");
}

TEST_F(RegistryTest, ValueWrittenByOneProcessIsReadByAnother) {
  ASSERT_EQ(reg_.CreateKey(Hive::kLocalMachine, kKey), kErrorSuccess);
  // The child builds its own SqliteRegistry. The parent keeps reading through the connection it
  // already holds, relying on SQLite checking for changes at each transaction.
  pid_t pid = fork();
  if (pid == 0) {
    SqliteRegistry child(tm_.machine());
    bool ok = true;
    for (int i = 0; i < 50; ++i)
      ok = ok && WriteRegString(child, Hive::kLocalMachine, kKey, "Counter", std::to_string(i)) ==
                     kErrorSuccess;
    _exit(ok ? 0 : 1);
  }
  // Reads while the child writes must never fail or see a torn value.
  for (int i = 0; i < 50; ++i) {
    auto v = ReadRegString(reg_, Hive::kLocalMachine, kKey, "Counter");
    if (v) {
      // std::stoi throws on text that is not a number, so a torn value fails the test.
      EXPECT_GE(std::stoi(*v), 0);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Once the child has ended, the parent's kept connection sees the child's last write.
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, kKey, "Counter"), "49");
}

// The hive file stays open between calls; a hive removed or put in place by someone else
// must be seen as such, not through the file that was open before.
TEST_F(RegistryTest, KeptHiveFollowsTheFileAtItsPath) {
  const std::filesystem::path hive = tm_.root() / "registry" / "HKLM.db";
  ASSERT_EQ(WriteRegString(reg_, Hive::kLocalMachine, kKey, "X", "1"), kErrorSuccess);
  ASSERT_EQ(ReadRegString(reg_, Hive::kLocalMachine, kKey, "X"), "1");

  // The file is removed while its connection stays open. Reads must follow the now-empty path
  // rather than the unlinked file, and the write after them recreates it.
  std::filesystem::remove(hive);
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, kKey, "X"), std::nullopt);
  EXPECT_EQ(reg_.OpenKey(Hive::kLocalMachine, kKey), kErrorFileNotFound);
  // The reads above did not recreate the removed file.
  EXPECT_FALSE(std::filesystem::exists(hive));
  ASSERT_EQ(WriteRegString(reg_, Hive::kLocalMachine, kKey, "X", "2"), kErrorSuccess);
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, kKey, "X"), "2");

  TempMachine other;
  SqliteRegistry other_reg(other.machine());
  ASSERT_EQ(WriteRegString(other_reg, Hive::kLocalMachine, kKey, "X", "3"), kErrorSuccess);
  // Copying and then renaming swaps a different file in at the path in one step, as another
  // process replacing the hive would. The next read must return "3" from that file.
  std::filesystem::copy_file(other.root() / "registry" / "HKLM.db", hive.string() + ".new");
  std::filesystem::rename(hive.string() + ".new", hive);
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, kKey, "X"), "3");
}

TEST_F(RegistryTest, ARegistryKeepsWorkingInAForkedChild) {
  ASSERT_EQ(WriteRegString(reg_, Hive::kLocalMachine, kKey, "X", "parent"), kErrorSuccess);
  pid_t pid = fork();
  if (pid == 0) {
    // The child uses the parent's object, with its connections inherited through fork, and must
    // read, write and read again.
    bool ok = ReadRegString(reg_, Hive::kLocalMachine, kKey, "X") == "parent" &&
              WriteRegString(reg_, Hive::kLocalMachine, kKey, "X", "child") == kErrorSuccess &&
              ReadRegString(reg_, Hive::kLocalMachine, kKey, "X") == "child";
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  // Polling for up to 20 seconds makes a hung child fail the test rather than block the run; the
  // child is then killed and reaped.
  bool ended = testing::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                  std::chrono::seconds(20));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent sees the child's write and can still write afterwards.
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, kKey, "X"), "child");
  EXPECT_EQ(WriteRegString(reg_, Hive::kLocalMachine, kKey, "X", "again"), kErrorSuccess);
}

// A user's HKCU lives in a folder of theirs: once it is given to them (at their logon) they read
// and write it, what root wrote before included, and nobody else reaches it.
TEST_F(RegistryTest, ACurrentUserHiveIsReadAndWrittenByItsUserAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to the users";
  AccountStore accounts(tm_.machine(), 1000);
  ASSERT_TRUE(accounts.AddUser("alice", "a"));
  ASSERT_TRUE(accounts.AddUser("bob", "b"));
  std::optional<AccountIdentity> alice = IdentityOf(tm_.machine(), "alice");
  std::optional<AccountIdentity> bob = IdentityOf(tm_.machine(), "bob");
  ASSERT_TRUE(alice && bob);
  // Root writes alice's HKCU before the folder is hers, so MakeUserHiveFolder must hand over that
  // file too, which is why she reads "root".
  ASSERT_EQ(WriteRegString(reg_, Hive::kCurrentUser, kKey, "X", "root"), kErrorSuccess);
  std::string error;
  ASSERT_TRUE(
      SqliteRegistry::MakeUserHiveFolder(tm_.machine(), "alice", alice->uid, alice->gid, &error))
      << error;
  const std::filesystem::path folder = SqliteRegistry::UserHiveFolder(tm_.machine(), "alice");
  struct stat st {};
  EXPECT_EQ(stat(folder.c_str(), &st), 0);
  // The folder must belong to alice and have mode exactly 0700.
  EXPECT_EQ(st.st_uid, alice->uid);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  testing::OtherUserResult own = testing::RunAsIdentity(tm_.root(), *alice, [&](std::string* text) {
    SqliteRegistry reg(tm_.machine(), "alice");
    *text = ReadRegString(reg, Hive::kCurrentUser, kKey, "X").value_or("(none)");
    return WriteRegString(reg, Hive::kCurrentUser, kKey, "X", "alice") == kErrorSuccess ? 0 : 1;
  });
  EXPECT_EQ(own.exit_code, 0);
  EXPECT_EQ(own.text, "root");
  testing::OtherUserResult other = testing::RunAsIdentity(tm_.root(), *bob, [&](std::string* text) {
    // bob names alice's hive directly. Both the read and the write must fail, because her folder
    // is closed to others.
    SqliteRegistry reg(tm_.machine(), "alice");
    RegValue value;
    RegResult read = reg.QueryValue(Hive::kCurrentUser, kKey, "X", &value);
    RegResult write = reg.SetValue(Hive::kCurrentUser, kKey, "X", RegValue::Sz("bob"));
    *text = std::to_string(read) + " " + std::to_string(write);
    return read != kErrorSuccess && write != kErrorSuccess ? 0 : 1;
  });
  EXPECT_EQ(other.exit_code, 0) << other.text;
  // Back in the parent as root, only alice's write is present; bob's was refused.
  SqliteRegistry root(tm_.machine(), "alice");
  EXPECT_EQ(ReadRegString(root, Hive::kCurrentUser, kKey, "X"), "alice");
}

TEST_F(RegistryTest, NonAdministratorCannotWriteLocalMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_EQ(WriteRegString(reg_, Hive::kLocalMachine, kKey, "X", "root"), kErrorSuccess);
  // Every permission bit is added to the folder above the machine root, so that the dropped user
  // can reach the hive files below it.
  std::filesystem::permissions(tm_.root().parent_path(), std::filesystem::perms::all,
                               std::filesystem::perm_options::add);
  pid_t pid = fork();
  if (pid == 0) {
    // Exit code 3 tells a failed privilege drop apart from a failed check, which exits with 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    SqliteRegistry reg(tm_.machine(), "nobody");
    bool read_ok = ReadRegString(reg, Hive::kLocalMachine, kKey, "X") == "root";
    bool write_refused =
        reg.SetValue(Hive::kLocalMachine, kKey, "X", RegValue::Sz("nobody")) == kErrorAccessDenied;
    // Creating a key in HKLM counts as a write and is refused, while the read above was allowed.
    bool create_refused = reg.CreateKey(Hive::kLocalMachine, "NEW") == kErrorAccessDenied;
    _exit(read_ok && write_refused && create_refused ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused write left root's value in place.
  EXPECT_EQ(ReadRegString(reg_, Hive::kLocalMachine, kKey, "X"), "root");
}

}  // namespace
}  // namespace kavu::platform
