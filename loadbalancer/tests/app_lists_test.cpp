/*
 * Tests the application list handlers against a real container store, a fake registry that names
 * this computer Ts1, and a FakeGroups directory that records each lookup. SetUp writes APPS.VLX
 * with lines for Everyone, a domain group in two cases, a BUILTIN group, a line with no group and
 * an empty line. It also writes SL_1.2.XTN and creates DRONEL.LOG so that the ServiceLog writes.
 * The tests then compare the reply strings and the log text.
 */
#include "loadbalancer/app_lists.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "loadbalancer/service_log.h"
#include "shared/db_file_container.h"
#include "shared/nt_group_tools.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::loadbalancer {
namespace {

// Groups as a domain would give them; with `fail` the lookup throws after filling them in.
class FakeGroups final : public GroupDirectory {
 public:
  // Any name other than kNoDomainController counts as a controller; the second test switches to
  // that value.
  std::string controller = "\\\\DC1";
  // Keys take the form the lookup builds: bob in corp looked up in domain mode is
  // "bob@corp@domain".
  std::map<std::string, std::vector<std::string>> groups;  // by "user@domain@mode"
  bool fail = false;
  std::vector<std::string> calls;

  std::string GetDomainControllerName() override { return controller; }
  void GetUserGroups(const std::string& user, const std::string& domain, bool local_mode,
                     std::vector<std::string>* out) override {
    std::string key = user + "@" + domain + "@" + (local_mode ? "local" : "domain");
    calls.push_back(key);
    *out = groups[key];
    if (fail) throw std::runtime_error("controller unreachable");
  }
};

class AppListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateContainer(store_), StoreStatus::kOk);
    platform::WriteRegString(registry_, platform::Hive::kLocalMachine, platform::kComputerNameKey,
                             "ComputerName", "Ts1");
    ASSERT_EQ(WriteContainerFile(store_, "APPS.VLX",
                                 {"Everyone,1.1,Everyone App,", "CORP-Sales,1.2,Sales App,",
                                  "BUILTIN-Users,1.3,Local App,", ",1.4,No Group,", "",
                                  "corp-sales,1.5,Lower Case,FF"}),
              StoreStatus::kOk);
    ASSERT_EQ(WriteContainerFile(store_, "SL_1.2.XTN", {"xls"}), StoreStatus::kOk);
    // The log writes only while DRONEL.LOG exists in its folder, so an empty one is made here.
    std::ofstream(dir_.path() / "DRONEL.LOG").flush();
    ctx_.store_path = store_;
    ctx_.registry = &registry_;
    ctx_.groups = &groups_;
    ctx_.log = &log_;
  }
  std::string List(std::string_view account) {
    std::string reply;
    GetAppList(ctx_, account, reply);
    return reply;
  }
  std::string LogText() {
    std::ifstream in(dir_.path() / "DRONEL.LOG", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  kavu::testing::TempDir dir_;
  std::string store_ = (dir_.path() / "kavu.tdb").string();
  kavu::testing::FakeRegistry registry_;
  FakeGroups groups_;
  // Only the folder is given: default size limit, system clock, folder watch on.
  ServiceLog log_{{dir_.path()}};
  CommandContext ctx_;
};

TEST_F(AppListsTest, DomainGroupsInAnyCase) {
  groups_.groups["bob@corp@domain"] = {"CORP-Sales", "BUILTIN-Users"};
  // Membership in "CORP-Sales" matches both the "CORP-Sales" and "corp-sales" lines, giving 1.2
  // and 1.5; the line with no group and the empty line add nothing.
  EXPECT_EQ(List("bob\\corp"),
            "1.1,Everyone App,|1.2,Sales App,|1.3,Local App,|1.5,Lower Case,FF|");
  EXPECT_EQ(groups_.calls, std::vector<std::string>{"bob@corp@domain"});
  std::string reply;
  GetXtnList(ctx_, "bob\\corp", reply);
  // Only 1.2 has an SL_1.2.XTN file, so only its entry gains ",xls" after its fields.
  EXPECT_EQ(reply, "1.1,Everyone App,|1.2,Sales App,,xls|1.3,Local App,|1.5,Lower Case,FF|");
}

TEST_F(AppListsTest, WithoutControllerTheLocalGroupsOfThisComputerCount) {
  // With no controller the lookup runs in local mode under this computer's name in place of the
  // domain.
  groups_.controller = std::string(kavu::kNoDomainController);
  groups_.groups["bob@Ts1@local"] = {"BUILTIN-Users"};
  EXPECT_EQ(List("bob\\CORP"), "1.1,Everyone App,|1.3,Local App,|");
  EXPECT_EQ(groups_.calls, std::vector<std::string>{"bob@Ts1@local"});
}

TEST_F(AppListsTest, AccountForms) {
  groups_.groups["Ts1@corp@domain"] = {"CORP-Sales"};
  // A leading "\" puts this computer's name in front: the user is the computer's name.
  EXPECT_EQ(List("\\corp"), "1.1,Everyone App,|1.2,Sales App,|1.5,Lower Case,FF|");
  EXPECT_EQ(groups_.calls.back(), "Ts1@corp@domain");
  groups_.calls.clear();
  // One part only: no lookup, Everyone alone.
  for (const char* account : {"bob", "bob\\", "", "\\"}) {
    SCOPED_TRACE(account);
    // For the bare "\" the computer's name is first set empty, so no user name can come from it
    // either.
    if (std::string_view(account) == "\\") {
      platform::WriteRegString(registry_, platform::Hive::kLocalMachine, platform::kComputerNameKey,
                               "ComputerName", "");
    }
    EXPECT_EQ(List(account), "1.1,Everyone App,|");
  }
  // None of the one-part forms reached the group directory.
  EXPECT_TRUE(groups_.calls.empty());
}

TEST_F(AppListsTest, FailedLookupKeepsWhatWasFoundAndIsLogged) {
  groups_.groups["bob@corp@domain"] = {"CORP-Sales"};
  groups_.fail = true;
  // The groups filled in before the throw still count, so the Sales and Lower Case entries stay.
  EXPECT_EQ(List("bob\\corp"), "1.1,Everyone App,|1.2,Sales App,|1.5,Lower Case,FF|");
  EXPECT_NE(
      LogText().find("> GETUSERSGROUPMEMBERSHIP u=bob  d=corp  false  caused exception controller "
                     "unreachable\r\n"),
      std::string::npos)
      << LogText();
}

TEST_F(AppListsTest, XtnListLogsEachStep) {
  std::string reply;
  GetXtnList(ctx_, "bob", reply);
  EXPECT_EQ(reply, "1.1,Everyone App,|");
  std::string log = LogText();
  // "Line4" is the empty fifth line of APPS.VLX; it is logged although it yields no entry.
  for (const char* line : {"> XTNLIST ENTERED\r\n", "> User=bob\r\n", "> Domain=\r\n",
                           "> Line0> Everyone,1.1,Everyone App,\r\n",
                           "> Group from line = Everyone\r\n", "> Group matches users list\r\n",
                           "> Application is 1.1\r\n", "> Adding to output> 1.1,Everyone App,\r\n",
                           "> Line4> \r\n", "> Exiting with result = 1.1,Everyone App,|\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(AppListsTest, NamesFromTheNetworkAreStoreNames) {
  std::string reply = "stale";
  // 27 characters is the longest store name; a reference that makes a longer one has no files.
  GetConfigFile(ctx_, std::string(28, 'A'), reply);
  EXPECT_EQ(reply, "");
  // A 30-digit reference gets window mode "0".
  GetWindowMode(ctx_, std::string(30, '1'), reply);
  EXPECT_EQ(reply, "0");
  // A name with a control character gets an empty relay reply.
  GetRelayFor(ctx_, std::string("a\x01", 2), reply);
  EXPECT_EQ(reply, "");
  // A file holding one empty line replies empty, the same as a missing file.
  ASSERT_EQ(WriteContainerFile(store_, "ONE.TXT", {""}), StoreStatus::kOk);
  GetConfigFile(ctx_, "one.txt", reply);
  EXPECT_EQ(reply, "");  // a file of one empty line
}

}  // namespace
}  // namespace kavu::loadbalancer
