// The console's forms under the offscreen platform, over a real store and service manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QPushButton>

#include "console/editor_window.h"
#include "console/main_window.h"
#include "console/tests/console_fixture.h"
#include "tests/support/child_process.h"

namespace kavu::pellow {
namespace {

using ::testing::ElementsAre;

QApplication& App() {
  static int argc = 1;
  static char name[] = "pellow_form_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

void Settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

class FormsTest : public testing::ConsoleFixture {
 protected:
  FormsTest() { App(); }

  std::unique_ptr<MainWindow> Window(bool xp = false) {
    MainWindowParts parts;
    parts.setup = MakeSetup();
    parts.windows_xp = xp;
    parts.domain_name = "WORKGROUP";
    parts.choose_program = [this](QWidget*) { return chosen_; };
    parts.icon_from_file = [](const std::string&) { return std::string(); };
    return std::make_unique<MainWindow>(std::move(parts));
  }

  std::vector<std::string> ListTexts(const QListWidget* list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list->count(); ++i) texts.push_back(list->item(i)->text().toStdString());
    return texts;
  }

  std::string chosen_;
};

TEST_F(FormsTest, TheMainWindowShowsTheStoreTheServicesAndTheVersion) {
  Write("APPS.VLX", {"Everyone,REF1,Editor,", "Everyone,REF2,Mail,ZZ"});
  Write("SL_FLAG.CNF", {"5"});
  auto install =
      kavu::testing::RunProgram({kavu::testing::ProgramPath("dronel").string(), "/INSTALL"},
                                {machine_.machine().RootEnvironmentEntry()});
  ASSERT_EQ(install.exit_code, 0) << install.output;

  auto window = Window();
  EXPECT_EQ(window->windowTitle(), "Kavu Configuration");
  EXPECT_THAT(ListTexts(window->app_list()), ElementsAre("Editor", "Mail"));
  // Both icon fields are unusable, so both rows carry the console's own icon.
  EXPECT_FALSE(window->app_list()->item(1)->icon().isNull());
  EXPECT_EQ(window->panel(0)->text(), "WORKGROUP");
  window->Timer1Timer();
  EXPECT_EQ(window->panel(2)->text(), "5");
  EXPECT_EQ(window->service_image(0), ServiceImage::kStopped);
  EXPECT_EQ(window->service_image(1), ServiceImage::kNotInstalled);
  for (const char* caption : {"Add", "Modify", "Delete", "Add To Farm", "Remove From Farm"}) {
    ASSERT_NE(window->tool_button(caption), nullptr) << caption;
    EXPECT_TRUE(window->tool_button(caption)->isVisible()) << caption;
  }
  EXPECT_EQ(window->tool_button("Add")->toolTip(), "Publish a new application");
  EXPECT_FALSE(window->grab().toImage().isNull());

  auto xp = Window(true);
  EXPECT_FALSE(xp->tool_button("Add To Farm")->isVisible());
  EXPECT_FALSE(xp->tool_button("Remove From Farm")->isVisible());
  EXPECT_TRUE(xp->tool_button("Add")->isVisible());
}

TEST_F(FormsTest, AddModifyAndDeleteThroughTheForms) {
  Write("BRAX_SVR.TXT", {"TS1"});
  Write("SL_FLAG.CNF", {"1"});
  auto window = Window();
  chosen_ = "C:\\apps\\xterm.exe";
  QPointer<EditorWindow> editor = window->TBItem21Click();
  ASSERT_TRUE(editor);
  EXPECT_TRUE(editor->apply_button()->isEnabled());
  EXPECT_EQ(editor->command_field()->text(), "C:\\apps\\xterm.exe");
  editor->description_field()->setText("Terminal");
  emit editor->description_field()->textEdited("Terminal");
  editor->ok_button()->click();
  Settle();
  EXPECT_FALSE(editor);  // applied and closed
  EXPECT_THAT(ListTexts(window->app_list()), ElementsAre("Terminal"));
  const std::string ref = window->console().ReferenceAt(0);
  EXPECT_THAT(Read("APPS.VLX"), ElementsAre("Everyone," + ref + ",Terminal,"));
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("2"));

  window->app_list()->setCurrentRow(0);
  QPointer<EditorWindow> modify = window->ListBox1DblClick();
  ASSERT_TRUE(modify);
  EXPECT_EQ(modify->windowTitle(), "Terminal");
  EXPECT_FALSE(modify->apply_button()->isEnabled());
  modify->command_field()->setText("C:\\apps\\xterm.exe -ls");
  emit modify->command_field()->textEdited("C:\\apps\\xterm.exe -ls");
  EXPECT_TRUE(modify->apply_button()->isEnabled());
  modify->apply_button()->click();
  EXPECT_THAT(Read("SL_" + ref + ".SIF"),
              ElementsAre("TS1,C:\\apps\\xterm.exe -ls,C:\\apps\\,Everyone,0"));
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("3"));

  answer_ = true;
  window->TBItem19Click();  // the reload cleared the selection: nothing happens
  EXPECT_THAT(asked_, ::testing::IsEmpty());
  window->app_list()->setCurrentRow(0);
  window->TBItem19Click();
  EXPECT_EQ(window->app_list()->count(), 0);
  EXPECT_THAT(Read("SL_" + ref + ".SIF"), ElementsAre("<missing>"));
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("4"));
}

}  // namespace
}  // namespace kavu::pellow
