/*
 * Tests how accounts get numeric identities. AccountStore changes write passwd and group files
 * with ids from the machine's range, and IdentityOf resolves a name through those files.
 * NssWrapperEnvironment points processes at the same files. The cases cover id order, disjoint
 * ranges across machines, one set of names for users and groups, files written before ids existed,
 * and host machines that use the host's own users. When run as root with libnss-wrapper installed,
 * they also cover a real process under an account's identity.
 */
#include "platform/accounts/account_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/accounts/identity_files.h"
#include "platform/protect/data_protection.h"
#include "tests/support/as_other_user.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileText;
using testing::TempMachine;

// A low iteration count for password hashing keeps each AddUser quick.
constexpr int kFastKdf = 1000;

std::string Id(uint32_t id) { return std::to_string(id); }

TEST(AccountIdentityTest, AccountsTakeIdsFromTheMachineRangeAndTheFilesName) {
  TempMachine m;
  const Machine& machine = m.machine();
  const uint32_t f = machine.config().ids.first;
  // Every expected id below is an offset from f, which must not be 0, the root id.
  ASSERT_NE(f, 0u);
  AccountStore store(machine, kFastKdf);
  ASSERT_TRUE(store.AddUser("Alice", "pw"));
  ASSERT_TRUE(store.AddGroup("Remote Desktop Users"));
  ASSERT_TRUE(store.AddUser("bob", "pw"));
  ASSERT_TRUE(store.AddGroup("Administrators"));
  ASSERT_TRUE(store.AddMember("administrators", "ALICE"));
  ASSERT_TRUE(store.AddWellKnownMember("Remote Desktop Users", std::string(kAuthenticatedUsers)));

  std::string profiles = machine.ProfilesDirectory().string();
  // Ids follow the order of creation, one per account: Authenticated Users gets f, Alice f+1,
  // Remote Desktop Users f+2, bob f+3 and Administrators f+4. Each user's primary group has the
  // user's own number, and the home is the profiles folder plus the stored name.
  EXPECT_EQ(ReadFileText(PasswdFileOf(machine)),
            "Alice:x:" + Id(f + 1) + ":" + Id(f + 1) + ":Alice:" + profiles + "/Alice:/bin/sh\n" +
                "bob:x:" + Id(f + 3) + ":" + Id(f + 3) + ":bob:" + profiles + "/bob:/bin/sh\n");
  // The group file lists Authenticated Users first, then each user's own group, then the named
  // groups. Member lists use the stored case, even though the member was added as "ALICE".
  EXPECT_EQ(ReadFileText(GroupFileOf(machine)),
            "Authenticated Users:x:" + Id(f) + ":Alice,bob\n" +  //
                "Alice:x:" + Id(f + 1) + ":\n" +                 //
                "bob:x:" + Id(f + 3) + ":\n" +                   //
                "Remote Desktop Users:x:" + Id(f + 2) + ":Alice,bob\n" +
                "Administrators:x:" + Id(f + 4) + ":Alice\n");
  for (const fs::path& file : {PasswdFileOf(machine), GroupFileOf(machine)}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << file;
  }

  std::string error;
  // The lookup ignores case, and the identity carries the stored name "Alice".
  std::optional<AccountIdentity> alice = IdentityOf(machine, "alice", &error);
  ASSERT_TRUE(alice) << error;
  EXPECT_EQ(alice->name, "Alice");
  EXPECT_EQ(alice->uid, f + 1);
  EXPECT_EQ(alice->gid, f + 1);
  // The primary group comes first, then Authenticated Users f, Administrators f+4 and Remote
  // Desktop Users f+2.
  EXPECT_EQ(alice->groups, (std::vector<gid_t>{f + 1, f, f + 4, f + 2}));
  EXPECT_EQ(alice->home, machine.ProfilesDirectory() / "Alice");
  EXPECT_EQ(alice->profile, alice->home);
  std::optional<AccountIdentity> bob = IdentityOf(machine, "BOB");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->groups, (std::vector<gid_t>{f + 3, f, f + 2}));
  EXPECT_FALSE(IdentityOf(machine, "carol", &error));
  EXPECT_NE(error.find("no user carol"), std::string::npos);
}

// TS1 and TS2 share one folder, while the third machine has a folder of its own, so ranges must
// differ across folders as well as within one.
TEST(AccountIdentityTest, TwoMachinesNeverShareAUid) {
  testing::TempDir dir;
  MachineConfig c1 = TempMachine::DefaultConfig();
  MachineConfig c2 = c1;
  c2.name = "TS2";
  c2.address = "127.0.0.12";
  Machine ts1 = testing::MachineIn(dir, c1);
  TempMachine other_farm;  // a machine of another folder on the same host
  std::vector<const Machine*> machines = {&ts1, &other_farm.machine()};
  Machine ts2 = testing::MachineIn(dir, c2);
  machines.push_back(&ts2);
  std::vector<AccountIdentity> alices;
  for (const Machine* m : machines) {
    ASSERT_TRUE(AccountStore(*m, kFastKdf).AddUser("alice", "pw"));
    std::optional<AccountIdentity> identity = IdentityOf(*m, "alice");
    ASSERT_TRUE(identity);
    // Each uid lies in its own machine's range, and the pairwise check below shows no two ranges
    // overlap, so the three alices' uids differ.
    EXPECT_TRUE(m->config().ids.Contains(identity->uid));
    alices.push_back(*identity);
  }
  for (size_t a = 0; a < machines.size(); ++a) {
    for (size_t b = 0; b < machines.size(); ++b) {
      if (a == b) continue;
      EXPECT_FALSE(machines[a]->config().ids.Overlaps(machines[b]->config().ids));
      EXPECT_NE(alices[a].uid, alices[b].uid);
    }
  }
}

// A name may belong to a user or a group but not both, compared without case. The well-known
// Authenticated Users name is taken from the start.
TEST(AccountIdentityTest, UsersAndGroupsShareOneSetOfNames) {
  TempMachine m;
  AccountStore store(m.machine(), kFastKdf);
  ASSERT_TRUE(store.AddUser("sales", "pw"));
  ASSERT_TRUE(store.AddGroup("Admins"));
  struct Case {
    bool user;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{false, "SALES"},
                                         {true, "admins"},
                                         {true, std::string(kAuthenticatedUsers)},
                                         {false, "authenticated users"}}) {
    std::string error;
    EXPECT_FALSE(c.user ? store.AddUser(c.name, "pw", &error) : store.AddGroup(c.name, &error))
        << c.name;
    EXPECT_NE(error.find("exists"), std::string::npos) << c.name << ": " << error;
  }
}

TEST(AccountIdentityTest, AnAccountFileFromBeforeIdentitiesGetsThemWithTheNextChange) {
  TempMachine m;
  {
    std::ofstream out(AccountStore::FileOf(m.machine()));
    // A user line with only a password hash and a group line with a member, and no ids anywhere.
    out << "user\told\tpbkdf2-sha256$1000$x$y\ngroup\tStaff\told\n";
  }
  std::string error;
  EXPECT_FALSE(IdentityOf(m.machine(), "old", &error));
  EXPECT_NE(error.find("no identity"), std::string::npos) << error;
  // Any write assigns the missing ids: old takes f+1, new f+2 and Staff f+3, while f stays with
  // Authenticated Users.
  ASSERT_TRUE(AccountStore(m.machine(), kFastKdf).AddUser("new", "pw"));
  std::optional<AccountIdentity> old = IdentityOf(m.machine(), "old", &error);
  ASSERT_TRUE(old) << error;
  uint32_t f = m.machine().config().ids.first;
  EXPECT_EQ(old->uid, f + 1);
  // Users take theirs before groups within one change.
  EXPECT_EQ(IdentityOf(m.machine(), "new")->uid, f + 2);
  // old's own group f+1, Authenticated Users f, then Staff f+3.
  EXPECT_EQ(old->groups, (std::vector<gid_t>{f + 1, f, f + 3}));
}

// With config.host set, accounts stand for the host's existing users. AddUser fails for a name the
// host does not know and records nothing. root keeps uid 0, gid 0 and the home /root; only its
// profile lies under the machine's profiles folder.
TEST(AccountIdentityTest, AHostMachinesAccountsAreTheHostsUsers) {
  MachineConfig config = TempMachine::DefaultConfig();
  config.host = true;
  TempMachine m(config);
  AccountStore store(m.machine(), kFastKdf);
  std::string error;
  EXPECT_FALSE(store.AddUser("kavu-no-such-user", "pw", &error));
  EXPECT_NE(error.find("no user kavu-no-such-user on this host"), std::string::npos) << error;
  ASSERT_TRUE(store.Read());
  EXPECT_TRUE(store.Read()->users.empty());

  ASSERT_TRUE(store.AddUser("root", "pw", &error)) << error;
  std::optional<AccountIdentity> root = IdentityOf(m.machine(), "root", &error);
  ASSERT_TRUE(root) << error;
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  ASSERT_FALSE(root->groups.empty());
  EXPECT_EQ(root->groups[0], 0u);
  EXPECT_EQ(root->home, "/root");
  EXPECT_EQ(root->profile, m.machine().ProfilesDirectory() / "root");
  EXPECT_FALSE(fs::exists(PasswdFileOf(m.machine())));
  // No passwd file is written, and the wrapper environment is present but empty, so no wrapper
  // library is preloaded.
  EXPECT_EQ(NssWrapperEnvironment(m.machine()), std::vector<std::string>{});
}

TEST(AccountIdentityTest, TheWrapperEnvironmentNamesTheMachinesFiles) {
  TempMachine m;
  fs::path library = NssWrapperLibrary();
  if (library.empty()) GTEST_SKIP() << "libnss-wrapper is not installed";
  // The extra library follows the wrapper's after a colon in LD_PRELOAD. Without it, the entry
  // holds the wrapper alone.
  EXPECT_EQ(NssWrapperEnvironment(m.machine(), "/x/libasan.so"),
            (std::vector<std::string>{"LD_PRELOAD=" + library.string() + ":/x/libasan.so",
                                      "NSS_WRAPPER_PASSWD=" + PasswdFileOf(m.machine()).string(),
                                      "NSS_WRAPPER_GROUP=" + GroupFileOf(m.machine()).string()}));
  EXPECT_EQ(NssWrapperEnvironment(m.machine())->at(0), "LD_PRELOAD=" + library.string());
}

// A process under the account's identity and the wrapper's environment, as a session's programs
// will run: it is the account by name, and reads the client key but not the machine's.
TEST(AccountIdentityTest, AProcessOfTheAccountIsItByNameAndReadsOnlyTheUsersKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on an account's identity";
  if (NssWrapperLibrary().empty()) GTEST_SKIP() << "libnss-wrapper is not installed";
  TempMachine m;
  const Machine& machine = m.machine();
  ASSERT_TRUE(AccountStore(machine, kFastKdf).AddUser("alice", "pw"));
  std::string machine_sealed, client_sealed;
  ASSERT_EQ(DataProtection(machine).Seal("farm secret", &machine_sealed), ProtectResult::kOk);
  ASSERT_EQ(DataProtection(machine, ProtectScope::kClient).Seal("relay", &client_sealed),
            ProtectResult::kOk);
  std::optional<AccountIdentity> alice = IdentityOf(machine, "alice");
  ASSERT_TRUE(alice);
  // With this environment, /usr/bin/id resolves alice's name and uid through the machine's passwd
  // file.
  std::vector<std::string> env = *NssWrapperEnvironment(machine);
  env.push_back("PATH=/usr/bin:/bin");

  auto run = [&](std::vector<std::string> argv) {
    return testing::RunProgramAsIdentity(m.root(), *alice, std::move(argv), env);
  };
  testing::OtherUserResult name = run({"/usr/bin/id", "-un"});
  EXPECT_EQ(name.exit_code, 0) << name.text;
  EXPECT_EQ(name.text, "alice\n");
  testing::OtherUserResult uid = run({"/usr/bin/id", "-u"});
  EXPECT_EQ(uid.text, std::to_string(alice->uid) + "\n");
  testing::OtherUserResult machine_key =
      run({"/bin/cat", DataProtection(machine).KeyFile().string()});
  // The machine key's file denies alice, while the client key's file gives her its 32 bytes.
  EXPECT_NE(machine_key.exit_code, 0);
  EXPECT_NE(machine_key.text.find("Permission denied"), std::string::npos) << machine_key.text;
  testing::OtherUserResult client_key =
      run({"/bin/cat", DataProtection(machine, ProtectScope::kClient).KeyFile().string()});
  EXPECT_EQ(client_key.exit_code, 0) << client_key.text;
  EXPECT_EQ(client_key.text.size(), 32u);

  testing::OtherUserResult opened = testing::RunAsIdentity(m.root(), *alice, [&](std::string* t) {
    std::string plain;
    ProtectResult client =
        DataProtection(machine, ProtectScope::kClient).Open(client_sealed, &plain);
    *t = plain + "|";
    ProtectResult admin = DataProtection(machine).Open(machine_sealed, &plain);
    *t += plain;
    // Exits 0 only when the client blob opens and the machine blob is refused. The text "relay|"
    // also requires the refused Open to leave plain empty.
    return client == ProtectResult::kOk && admin == ProtectResult::kAccessDenied ? 0 : 1;
  });
  EXPECT_EQ(opened.exit_code, 0) << opened.text;
  EXPECT_EQ(opened.text, "relay|");
}

}  // namespace
}  // namespace kavu::platform
