// The console's main-window commands over a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/tests/console_fixture.h"
#include "tests/support/child_process.h"

namespace kavu::pellow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PublisherConsoleTest : public testing::ConsoleFixture {};

TEST_F(PublisherConsoleTest, StartCreatesTheStoreAndAnEmptyListAndShowsNoVersion) {
  // Before the console starts there is no store at all. Read reports an absent file as
  // "<missing>".
  ASSERT_EQ(ContainerFileExists(store_, "APPS.VLX"), StoreStatus::kNoStore);
  auto console = StartConsole();
  EXPECT_THAT(console->application_lines(), IsEmpty());
  EXPECT_THAT(Read("APPS.VLX"), IsEmpty());
  // Without SL_FLAG.CNF the version shows as "n/a", and "Everyone" is the only group on offer.
  EXPECT_EQ(console->ConfigVersionText(), "n/a");
  EXPECT_THAT(console->groups(), ElementsAre("Everyone"));
  // A change without SL_FLAG.CNF does not create it.
  console->IncrementVersion();
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("<missing>"));
}

TEST_F(PublisherConsoleTest, TheListShowsTheStoreInFileOrder) {
  // A line holds group, reference, description and icon hex. An empty fourth field gives an empty
  // icon.
  Write("APPS.VLX", {"Everyone,REF1,Editor,0000", "BUILTIN-Users,REF2,Mail Client,"});
  Write("BRAX_SVR.TXT", {"TS1", "TS2"});
  Write("SL_FLAG.CNF", {"41"});
  auto console = StartConsole();
  ASSERT_EQ(console->application_lines().size(), 2u);
  EXPECT_EQ(console->ReferenceAt(1), "REF2");
  EXPECT_EQ(console->DescriptionAt(0), "Editor");
  EXPECT_EQ(console->IconHexAt(0), "0000");
  EXPECT_EQ(console->IconHexAt(1), "");
  EXPECT_THAT(console->farm_servers(), ElementsAre("TS1", "TS2"));
  EXPECT_EQ(console->ConfigVersionText(), "41");
}

TEST_F(PublisherConsoleTest, DeleteRemovesEveryLineOfTheReferenceAndItsFilesAfterAsking) {
  Write("APPS.VLX", {"Everyone,REF1,Editor,", "Everyone,REF2,Mail,"});
  for (const char* file :
       {"SL_REF1.SIF", "SL_REF1.LDI", "SL_REF1.XTN", "SL_REF1.SCD", "SL_REF2.SIF"}) {
    Write(file, {"x"});
  }
  Write("SL_FLAG.CNF", {"7"});
  auto console = StartConsole();

  // Declining the question leaves both lines in place.
  answer_ = false;
  EXPECT_FALSE(console->DeleteApplication(0));
  EXPECT_THAT(asked_, ElementsAre("Are you sure you wish to\r\ndelete this entry ?"));
  EXPECT_EQ(Read("APPS.VLX").size(), 2u);
  // With no row selected, nothing is asked and nothing is deleted.
  EXPECT_FALSE(console->DeleteApplication(std::nullopt));
  EXPECT_EQ(asked_.size(), 1u);  // nothing selected: not even asked

  // Sync wrote meanwhile: a second line of REF1 and a new application.
  Write("APPS.VLX", {"Everyone,REF1,Editor,", "Everyone,REF2,Mail,", "Everyone,REF1,Editor,AA",
                     "Everyone,REF3,Sheet,"});
  answer_ = true;
  // Every line with REF1 goes, including the one the console never loaded, along with REF1's four
  // SL_ files. The counter goes from 7 to 8, and the list is reloaded so that row 0 is REF2.
  EXPECT_TRUE(console->DeleteApplication(0));
  EXPECT_THAT(Read("APPS.VLX"), ElementsAre("Everyone,REF2,Mail,", "Everyone,REF3,Sheet,"));
  for (const char* file : {"SL_REF1.SIF", "SL_REF1.LDI", "SL_REF1.XTN", "SL_REF1.SCD"}) {
    EXPECT_THAT(Read(file), ElementsAre("<missing>")) << file;
  }
  EXPECT_THAT(Read("SL_REF2.SIF"), ElementsAre("x"));
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("8"));
  EXPECT_EQ(console->ReferenceAt(0), "REF2");
}

TEST_F(PublisherConsoleTest, AddToFarmStartsTheWizardOnlyOutsideAFarm) {
  struct Case {
    std::vector<std::string> servers;
    bool starts;
    std::vector<std::string> messages;
  };
  // Two servers counts as a farm and is refused with a message. One server or none starts the
  // wizard without any message.
  const Case cases[] = {
      {{"TS1", "TS2"}, false, {"You are already a member of an existing farm"}},
      {{"TS1"}, true, {}},
      {{}, true, {}},
  };
  for (const Case& c : cases) {
    Write("BRAX_SVR.TXT", c.servers);
    shown_.clear();
    wizard_starts_ = 0;
    auto console = StartConsole();
    console->AddToFarm();
    EXPECT_EQ(wizard_starts_, c.starts ? 1 : 0) << c.servers.size();
    EXPECT_EQ(Texts(), c.messages) << c.servers.size();
  }
  // A wizard that fails to start gives a single error box.
  wizard_result_ = false;
  shown_.clear();
  StartConsole()->AddToFarm();
  EXPECT_THAT(Texts(), ElementsAre("Failed to execute BRIVEL from SYSTEM32 directory"));
  EXPECT_EQ(shown_[0].first, BoxKind::kError);
}

TEST_F(PublisherConsoleTest, RemoveFromFarmTakesTheServerAndItsAlternateName) {
  // The ts1 entry is removed even though the case differs. Its alternate name is blanked rather
  // than dropped, so ALTERNATE_SVR.TXT still lines up with the server list by position.
  Write("BRAX_SVR.TXT", {"TS0", "ts1", "TS2"});
  Write("ALTERNATE_SVR.TXT", {"ts0.example.test", "ts1.example.test"});
  Write("SL_FLAG.CNF", {"3"});
  auto console = StartConsole();
  answer_ = false;
  EXPECT_FALSE(console->RemoveFromFarm());
  EXPECT_EQ(Read("BRAX_SVR.TXT").size(), 3u);
  answer_ = true;
  EXPECT_TRUE(console->RemoveFromFarm());
  EXPECT_THAT(asked_.back(), ::testing::HasSubstr("This will require core service restarts"));
  EXPECT_THAT(Read("BRAX_SVR.TXT"), ElementsAre("TS0", "TS2"));
  EXPECT_THAT(Read("ALTERNATE_SVR.TXT"), ElementsAre("ts0.example.test", ""));
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("4"));

  // Once the server is gone from the list, a second removal is refused with a message.
  EXPECT_FALSE(console->RemoveFromFarm());
  EXPECT_THAT(Texts(), ElementsAre("You are not a member of an existing farm"));
}

TEST_F(PublisherConsoleTest, AVersionAtItsLargestValueIsReportedAndKept) {
  // Both the largest 64-bit value and a line that is not a number cannot be raised. Each leaves
  // the file as it was and shows one error box quoting the line.
  for (const char* line : {"18446744073709551615", "abc"}) {
    Write("SL_FLAG.CNF", {line});
    shown_.clear();
    StartConsole()->IncrementVersion();
    EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre(line));
    ASSERT_EQ(shown_.size(), 1u) << line;
    EXPECT_EQ(shown_[0].first, BoxKind::kError);
    EXPECT_THAT(shown_[0].second, ::testing::HasSubstr(line));
  }
}

TEST_F(PublisherConsoleTest, TheServiceRowsFollowTheServiceManager) {
  auto console = StartConsole();
  EXPECT_EQ(console->ServiceState("SERVERLOAD"), ServiceImage::kNotInstalled);
  // The service is installed by a separate program after the console started. The console is
  // expected to see the change without restarting, while CONFIGSYNC stays not installed.
  auto install =
      kavu::testing::RunProgram({kavu::testing::ProgramPath("dronel").string(), "/INSTALL"},
                                {machine_.machine().RootEnvironmentEntry()});
  ASSERT_EQ(install.exit_code, 0) << install.output;
  EXPECT_EQ(console->ServiceState("SERVERLOAD"), ServiceImage::kStopped);
  EXPECT_EQ(console->ServiceState("CONFIGSYNC"), ServiceImage::kNotInstalled);
}

TEST_F(PublisherConsoleTest, RemoveFromFarmKnowsThisServerByItsFirstLabel) {
  // TS10 stays, because only the whole first label of "ts1.farm.example" is matched, not a prefix
  // of a name.
  Write("BRAX_SVR.TXT", {"TS10", "ts1.farm.example", "TS2"});
  auto console = StartConsole();
  answer_ = true;
  EXPECT_TRUE(console->RemoveFromFarm());
  EXPECT_THAT(Read("BRAX_SVR.TXT"), ElementsAre("TS10", "TS2"));
}

}  // namespace
}  // namespace kavu::pellow
