// The application editor's apply, load and refusals over a real store.
#include "console/application_editor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/tests/console_fixture.h"

namespace kavu::pellow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The file name alone is ten characters, well under the twenty allowed.
constexpr char kProgram[] = "C:\\apps\\editor.exe";

class ApplicationEditorTest : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    // The fixture's own machine matches ts1, as the ticks in the tests below show.
    Write("BRAX_SVR.TXT", {"TS0", "ts1"});
    // Each successful write raises this counter by one, as the later checks for 11 and 12 show.
    Write("SL_FLAG.CNF", {"10"});
    console_ = StartConsole();
  }

  std::unique_ptr<ApplicationEditor> Editor() {
    // The icon reader records every program it is asked about and returns a fixed hex text, so
    // tests can see which programs were read and find that text in the list line.
    return std::make_unique<ApplicationEditor>(*console_, [this](const std::string& file) {
      icon_files_.push_back(file);
      return std::string("0001AB");
    });
  }

  // An editor on row `row` of the list, as Modify opens it.
  std::unique_ptr<ApplicationEditor> Open(size_t row) {
    auto editor = Editor();
    const std::string line = console_->application_lines().at(row);
    editor->LoadApplicationFiles(line);
    editor->ShowApplication(line, false);
    // Apply is switched off after loading so the editor starts with no pending change.
    editor->set_apply_enabled(false);
    return editor;
  }

  void PublishExisting() {
    // REF1's list line has an empty icon field while REF2's has one, and REF1 is hosted only on
    // ts1 with a limit of 3.
    Write("APPS.VLX", {"Everyone,REF1,Editor,", "Everyone,REF2,Mail,CC"});
    Write("SL_REF1.SIF", {"ts1,C:\\apps\\editor.exe,C:\\apps\\,Everyone,3"});
    Write("SL_REF1.LDI", {"1", "0", "1"});
    Write("SL_REF1.XTN", {"txt"});
    // The relay address has no port, and the load test expects it written back with ":443".
    Write("SL_REF1.SCD", {"3", "1", "relay.example.test", "1", "0", "1"});
    console_->LoadApplicationList();
  }

  std::unique_ptr<PublisherConsole> console_;
  std::vector<std::string> icon_files_;
};

TEST_F(ApplicationEditorTest, ANewApplicationOnAListedServerIsWrittenWithItsDefaults) {
  auto editor = Editor();
  ASSERT_TRUE(editor->NewApplication(kProgram));
  EXPECT_TRUE(editor->apply_enabled());
  EXPECT_FALSE(editor->description_locked());
  EXPECT_THAT(editor->ticked(), ElementsAre(false, true));  // "ts1" is this server
  EXPECT_EQ(editor->current_row(), 0u);
  EXPECT_TRUE(editor->server_fields_enabled());
  const std::string ref = editor->reference();
  // NewApplication generates the reference, which names every SL_ file checked below.
  ASSERT_FALSE(ref.empty());

  // Apply refuses first because of the empty description, which is the only message shown.
  EXPECT_FALSE(editor->Apply());
  EXPECT_THAT(Texts(), ElementsAre("Please enter a description"));
  EXPECT_FALSE(editor->Ok());  // still new and unwritten: the editor stays

  editor->SetDescription("My Editor 2");
  ASSERT_TRUE(editor->Ok());
  EXPECT_TRUE(editor->description_locked());
  EXPECT_THAT(Read("APPS.VLX"), ElementsAre("Everyone," + ref + ",My Editor 2,0001AB"));
  // Only the ticked server is written, upper-cased as TS1, with a session limit of 0.
  EXPECT_THAT(Read("SL_" + ref + ".SIF"),
              ElementsAre("TS1,C:\\apps\\editor.exe,C:\\apps\\,Everyone,0"));
  EXPECT_THAT(Read("SL_" + ref + ".LDI"), ElementsAre("0", "0", "0", "0", "1"));
  EXPECT_THAT(Read("SL_" + ref + ".XTN"), IsEmpty());
  // The defaults are five LDI lines, no extensions, and six SCD lines with an empty relay.
  EXPECT_THAT(Read("SL_" + ref + ".SCD"), ElementsAre("0", "0", "", "0", "0", "0"));
  // The single write raises the counter from 10 to 11, and the new reference becomes the list's
  // first row.
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("11"));
  EXPECT_EQ(console_->ReferenceAt(0), ref);
}

TEST_F(ApplicationEditorTest, ANewApplicationElsewhereNeedsATickedServerWithItsFields) {
  // The same setup runs under a machine name that is not in the list, so no server is ticked and
  // the icon stays empty.
  console_ = std::make_unique<PublisherConsole>([this] {
    auto setup = MakeSetup();
    setup.machine_name = "TS9";
    return setup;
  }());
  console_->Start();
  auto editor = Editor();
  ASSERT_TRUE(editor->NewApplication(kProgram));
  EXPECT_THAT(editor->ticked(), ElementsAre(false, false));
  EXPECT_EQ(editor->icon_hex(), "");
  editor->SetDescription("Editor");
  EXPECT_FALSE(editor->Apply());
  EXPECT_THAT(Texts(), ElementsAre("Please specify at least 1 server"));
  // A refused server check also disables Apply, unlike the description checks.
  EXPECT_FALSE(editor->apply_enabled());

  editor->SetTicked(0, true);
  editor->ClickServer(0);
  EXPECT_TRUE(editor->server_fields_enabled());
  editor->SetCommandLine("/usr/bin/xterm");
  EXPECT_FALSE(editor->Apply());  // no directory yet
  editor->SetDirectory("/tmp/");
  // 40000 is over the limit and is written as 32768.
  editor->SetMaxSessions(40000);
  ASSERT_TRUE(editor->Apply());
  EXPECT_THAT(Read("SL_" + editor->reference() + ".SIF"),
              ElementsAre("TS0,/usr/bin/xterm,/tmp/,Everyone,32768"));
}

TEST_F(ApplicationEditorTest, AProgramNameOfMoreThanTwentyCharactersIsRefused) {
  // An empty name counts as cancelled: it is refused without a message, since Texts holds only the
  // one below.
  EXPECT_FALSE(Editor()->NewApplication(""));                            // cancelled
  // Without its path the name is 16 letters plus ".exe", exactly 20, and one more letter is
  // refused.
  EXPECT_TRUE(Editor()->NewApplication("C:\\a\\abcdefghijklmnop.exe"));  // 20
  EXPECT_FALSE(Editor()->NewApplication("C:\\a\\abcdefghijklmnopq.exe"));
  EXPECT_THAT(Texts(), ElementsAre("Maximum filename length (exluding path) is 20 characters\r\n"
                                   "Please try renaming the executable"));
}

TEST_F(ApplicationEditorTest, FieldsWithSeparatorsOrBadCharactersAreRefusedAndNothingIsWritten) {
  const std::string separator = ApplicationEditor::SeparatorMessage("Command line");
  const std::string chars =
      "You may only use characters a-z,A-Z,0-9 and spaces\r\nfor description names";
  struct Case {
    const char* name;
    std::function<void(ApplicationEditor&)> change;
    std::string message;
    bool apply_stays = false;  // the description checks come before Apply is disabled
  };
  const Case cases[] = {
      {"hyphen", [](ApplicationEditor& e) { e.SetDescription("My-Editor"); }, chars, true},
      {"underscore", [](ApplicationEditor& e) { e.SetDescription("My_Editor"); }, chars, true},
      {"comma", [](ApplicationEditor& e) { e.SetDescription("My,Editor"); }, chars, true},
      {"pipe in command", [](ApplicationEditor& e) { e.SetCommandLine("a|b"); }, separator},
      {"comma in directory", [](ApplicationEditor& e) { e.SetDirectory("C:\\a,b\\"); },
       ApplicationEditor::SeparatorMessage("Default directory")},
      {"extension", [](ApplicationEditor& e) { e.AddExtension("t,t"); },
       ApplicationEditor::SeparatorMessage("Extension")},
      {"relay", [](ApplicationEditor& e) { e.SetRelay("a|b"); },
       ApplicationEditor::SeparatorMessage("Relay address")},
      {"group", [](ApplicationEditor& e) { e.SetGroup("DOM-A,B"); },
       ApplicationEditor::SeparatorMessage("Group name")},
  };
  // Each case starts with a fresh editor and cleared messages, so only its own message is checked.
  for (const Case& c : cases) {
    shown_.clear();
    auto editor = Editor();
    ASSERT_TRUE(editor->NewApplication(kProgram));
    editor->SetDescription("Editor");
    c.change(*editor);
    EXPECT_FALSE(editor->Apply()) << c.name;
    EXPECT_THAT(Texts(), ElementsAre(c.message)) << c.name;
    EXPECT_EQ(editor->apply_enabled(), c.apply_stays) << c.name;
    EXPECT_FALSE(editor->Ok()) << c.name;  // the edits stay open
    EXPECT_THAT(Read("APPS.VLX"), IsEmpty()) << c.name;
    // Read gives "<missing>" for a file that does not exist, so nothing for the reference reached
    // disk.
    EXPECT_THAT(Read("SL_" + editor->reference() + ".SIF"), ElementsAre("<missing>")) << c.name;
  }
  // After all eight cases the counter is still 10.
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("10"));
}

TEST_F(ApplicationEditorTest, TheSeparatorMessageCarriesTheScriptAdviceForPathsOnly) {
  // The description gets the base text alone, with no advice.
  EXPECT_EQ(ApplicationEditor::SeparatorMessage("Description"),
            "The Description must not contain either\n\ra comma \",\" or the pipe \"|\" symbol "
            "as these\n\rare used internally by Kavu.");
  // The command line gets the base text plus the advice to publish a CMD script.
  EXPECT_EQ(ApplicationEditor::SeparatorMessage("Command line"),
            "The Command line must not contain either\n\ra comma \",\" or the pipe \"|\" symbol "
            "as these\n\rare used internally by Kavu.\n\r\rIf you need to used them for this "
            "application\r\nthen you should create a CMD script and publish\r\nthat.  Refer to "
            "the manual for further details.");
}

TEST_F(ApplicationEditorTest, AnExistingApplicationLoadsItsFilesAndKeepsItsListLine) {
  PublishExisting();
  // Row 0 is REF1, loaded from its SL_ files.
  auto editor = Open(0);
  EXPECT_EQ(editor->description(), "Editor");
  EXPECT_TRUE(editor->description_locked());
  EXPECT_THAT(editor->ticked(), ElementsAre(false, true));
  ASSERT_EQ(editor->current_row(), 0u);
  EXPECT_EQ(editor->rows()[0].max_sessions, "3");
  // LDI's three lines fill the first three of the five flags, and the missing two read as false.
  EXPECT_EQ(editor->balancing(), (std::array<bool, 5>{true, false, true, false, false}));
  EXPECT_THAT(editor->extensions(), ElementsAre("txt"));
  // SCD's six lines map in order to window mode, TLS forcing, the relay and the three device
  // flags.
  EXPECT_EQ(editor->window_mode(), 3);
  EXPECT_TRUE(editor->force_tls());
  EXPECT_EQ(editor->devices(), (std::array<bool, 3>{true, false, true}));
  // No icon in the list: this server hosts it, so its program gives one.
  EXPECT_THAT(icon_files_, ElementsAre("C:\\apps\\editor.exe"));
  EXPECT_EQ(editor->icon_hex(), "0001AB");

  editor->SetMaxSessions(5);
  // Leading dots are stripped: "..doc" adds "doc", while "..." and "." leave nothing and add
  // nothing.
  editor->AddExtension("..doc");
  editor->AddExtension("...");
  editor->AddExtension(".");
  ASSERT_TRUE(editor->Ok());
  EXPECT_THAT(Read("SL_REF1.SIF"), ElementsAre("ts1,C:\\apps\\editor.exe,C:\\apps\\,Everyone,5"));
  EXPECT_THAT(Read("SL_REF1.XTN"), ElementsAre("txt", "doc"));
  EXPECT_THAT(Read("SL_REF1.SCD"), ElementsAre("3", "1", "relay.example.test:443", "1", "0", "1"));
  // LDI is written back padded to five lines.
  EXPECT_THAT(Read("SL_REF1.LDI"), ElementsAre("1", "0", "1", "0", "0"));
  // The icon was missing, so the line changed and was written with it.
  EXPECT_THAT(Read("APPS.VLX"),
              ElementsAre("Everyone,REF2,Mail,CC", "Everyone,REF1,Editor,0001AB"));
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("11"));

  // Now only the limit changes: the list line stays where it is.
  auto again = Open(1);
  again->SetMaxSessions(6);
  ASSERT_TRUE(again->Apply());
  EXPECT_THAT(Read("APPS.VLX"),
              ElementsAre("Everyone,REF2,Mail,CC", "Everyone,REF1,Editor,0001AB"));
  // Only the limit changed, yet the counter still rises, to 12.
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("12"));
}

TEST_F(ApplicationEditorTest, ANewGroupMovesTheLineAndReplacesEveryLineOfTheReference) {
  PublishExisting();
  console_->set_groups({"Everyone", "BUILTIN-Users"});
  // REF2 is hosted on two servers, so both of its SIF lines must take the new group.
  Write("SL_REF2.SIF", {"TS0,mail,C:\\,Everyone,0", "ts1,mail,C:\\,Everyone,0"});
  auto editor = Open(1);  // REF2 has an icon: no program is asked for one
  // Sync adds a copy of REF2's line while the editor is open.
  Write("APPS.VLX", {"Everyone,REF1,Editor,", "Everyone,REF2,Mail,CC", "Everyone,REF2,Mail,CC"});
  editor->SetGroup("BUILTIN-Users");
  ASSERT_TRUE(editor->Apply());
  // The two REF2 lines collapse into one, carrying the new group, at the end of the list.
  EXPECT_THAT(Read("APPS.VLX"), ElementsAre("Everyone,REF1,Editor,", "BUILTIN-Users,REF2,Mail,CC"));
  EXPECT_THAT(Read("SL_REF2.SIF"),
              ElementsAre("TS0,mail,C:\\,BUILTIN-Users,0", "ts1,mail,C:\\,BUILTIN-Users,0"));
  EXPECT_THAT(icon_files_, IsEmpty());
}

TEST_F(ApplicationEditorTest, AReopenedDescriptionIsAppliedInPlaceOfTheOldLine) {
  PublishExisting();
  Write("SL_REF2.SIF", {"TS0,mail,C:\\,Everyone,0"});
  auto editor = Open(1);
  editor->SetDescription("Ignored");  // locked: the text cannot change
  EXPECT_EQ(editor->description(), "Mail");
  editor->UnlockDescription();
  editor->SetDescription("Mail Client");
  // Losing focus locks the description again.
  editor->DescriptionFocusLost();
  EXPECT_TRUE(editor->description_locked());
  ASSERT_TRUE(editor->Apply());
  EXPECT_THAT(Read("APPS.VLX"),
              ElementsAre("Everyone,REF1,Editor,", "Everyone,REF2,Mail Client,CC"));
}

TEST_F(ApplicationEditorTest, CancelAsksOnlyWithChangesAndTwoEditorsKeepTheirOwnRows) {
  PublishExisting();
  auto first = Open(0);
  // Both editors open the same row, and the change made in the second must not appear in the
  // first's rows.
  auto second = Open(0);
  // The first editor has no changes, so Cancel closes it without asking.
  EXPECT_TRUE(first->Cancel());
  EXPECT_THAT(asked_, IsEmpty());
  second->SetCommandLine("other.exe");
  EXPECT_EQ(first->rows()[0].command_line, "C:\\apps\\editor.exe");
  // The fixture answers no, so the discard question keeps the second editor open.
  answer_ = false;
  EXPECT_FALSE(second->Cancel());
  EXPECT_THAT(asked_, ElementsAre("Discard the changes you have made ?"));
}

// This server is known in the list by its name or by a name whose first label is its name.
TEST_F(ApplicationEditorTest, ANewApplicationTicksThisServerByItsNameOrItsFirstLabel) {
  struct Case {
    std::vector<std::string> servers;
    std::vector<bool> ticked;
  };
  const Case cases[] = {
      {{"TS10", "ts1.farm.example"}, {false, true}},
      {{"ts1x.farm.example", "TS10", "Ts1"}, {false, false, true}},
      {{"127.0.0.11", "ts10.farm.example"}, {false, false}},
  };
  for (const Case& c : cases) {
    Write("BRAX_SVR.TXT", c.servers);
    // Each case rewrites the server list and starts a fresh console so the new list is read.
    console_ = StartConsole();
    auto editor = Editor();
    ASSERT_TRUE(editor->NewApplication(kProgram));
    EXPECT_EQ(editor->ticked(), c.ticked) << c.servers[0];
  }
}

}  // namespace
}  // namespace kavu::pellow
