// The console's forms under the offscreen platform, over a real store and service manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDockWidget>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <fstream>

#include "console/editor_window.h"
#include "console/icon_source.h"
#include "console/main_window.h"
#include "console/settings_windows.h"
#include "console/small_windows.h"
#include "console/tests/console_fixture.h"
#include "console/tests/pe_fixture.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/farm_files.h"
#include "shared/farm_key.h"
#include "tests/support/child_process.h"
#include "tests/support/offscreen_app.h"

namespace kavu::pellow {
namespace {

using ::testing::ElementsAre;

QApplication& App() { return kavu::testing::OffscreenApp(); }

using kavu::testing::Settle;

class FormsTest : public testing::ConsoleFixture {
 protected:
  FormsTest() { App(); }

  std::unique_ptr<MainWindow> Window(bool xp = false) {
    MainWindowParts parts;
    parts.setup = MakeSetup();
    parts.windows_xp = xp;
    parts.domain_name = "WORKGROUP";
    parts.domain_controller = "DC1";
    parts.groups = {"Everyone", "BUILTIN-Users"};
    parts.choose_program = [this](QWidget*) { return chosen_; };
    parts.icon_from_file = [](const std::string&) { return std::string(); };
    parts.registry = &registry_;
    parts.machine = &machine_.machine();
    return std::make_unique<MainWindow>(std::move(parts));
  }

  std::vector<std::string> ListTexts(const QListWidget* list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list->count(); ++i) texts.push_back(list->item(i)->text().toStdString());
    return texts;
  }

  std::string chosen_;
  platform::SqliteRegistry registry_{machine_.machine()};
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
  EXPECT_EQ(window->panel(3)->text(), "DC1");
  EXPECT_THAT(window->console().groups(), ElementsAre("Everyone", "BUILTIN-Users"));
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

  // Closing the status panel by its own button unticks its menu entry.
  auto* status = window->findChild<QDockWidget*>("Service Status");
  ASSERT_NE(status, nullptr);
  window->show();
  status->close();
  EXPECT_FALSE(status->toggleViewAction()->isChecked());
  EXPECT_EQ(status->toggleViewAction()->text(), "S&tatus");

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

  EXPECT_EQ(window->ListBox1DblClick(), nullptr);  // nothing selected after the reload
  window->app_list()->setCurrentRow(0);
  QPointer<EditorWindow> modify = window->ListBox1DblClick();
  ASSERT_TRUE(modify);
  EXPECT_EQ(modify->windowTitle(), "Terminal");
  EXPECT_EQ(modify->editor().title(), "Terminal");
  EXPECT_TRUE(modify->description_field()->isReadOnly());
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

TEST_F(FormsTest, TheDefaultsAndServerConfigurationWindowsWriteWhatTheyShow) {
  Write("BRAX_SVR.TXT", {"TS1", "TS2"});
  Write("SL_FLAG.CNF", {"1"});
  auto window = Window();
  QPointer<DefaultsWindow> defaults = window->TBItem22Click();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->windowTitle(), "Default Settings");
  EXPECT_TRUE(defaults->box(4)->isChecked());
  EXPECT_FALSE(defaults->apply_button()->isEnabled());
  defaults->box(1)->setChecked(false);
  EXPECT_TRUE(defaults->apply_button()->isEnabled());
  defaults->apply_button()->click();
  EXPECT_THAT(Read("SL_GEN.LDI"), ElementsAre("1", "0", "1", "1", "1"));
  EXPECT_FALSE(defaults->apply_button()->isEnabled());

  QPointer<ServerConfigWindow> config = window->TBItem25Click();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->grid()->rowCount(), 2);
  EXPECT_EQ(config->grid()->item(1, 0)->text(), "TS2");
  EXPECT_FALSE(config->grid()->item(1, 0)->flags() & Qt::ItemIsEditable);
  config->grid()->item(1, 1)->setText("ts2.example.test");
  EXPECT_TRUE(config->apply_button()->isEnabled());
  config->apply_button()->click();
  EXPECT_THAT(Read("ALTERNATE_SVR.TXT"), ElementsAre("", "ts2.example.test"));
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("3"));
  EXPECT_FALSE(config->apply_button()->isEnabled());
}

// The window comes back where it was closed; a damaged value leaves it where Qt puts it.
TEST_F(FormsTest, TheMainWindowKeepsItsPositionBetweenRuns) {
  {
    auto window = Window();
    window->show();
    window->move(123, 45);
    window->close();
  }
  EXPECT_EQ(platform::ReadRegString(registry_, platform::Hive::kCurrentUser,
                                    MainWindow::kPlacementKey, "Left"),
            "123");
  EXPECT_EQ(Window()->pos(), QPoint(123, 45));

  const QPoint fresh = [] {
    MainWindowParts parts;
    return MainWindow(std::move(parts)).pos();
  }();
  ASSERT_EQ(platform::WriteRegString(registry_, platform::Hive::kCurrentUser,
                                     MainWindow::kPlacementKey, "Top", "45x"),
            platform::kErrorSuccess);
  EXPECT_EQ(Window()->pos(), fresh);
  ASSERT_EQ(platform::WriteRegString(registry_, platform::Hive::kCurrentUser,
                                     MainWindow::kPlacementKey, "Top", "-9999999"),
            platform::kErrorSuccess);
  EXPECT_EQ(Window()->pos(), fresh);
}

// The icon images open the picker; its "&Ok" gives the editor the icon shown.
TEST_F(FormsTest, TheIconPickerChangesTheEditorsIcon) {
  Write("BRAX_SVR.TXT", {"TS1"});
  Write("APPS.VLX", {"Everyone,REF1,Editor,"});
  Write("SL_REF1.SIF", {"TS1,C:\\apps\\editor.exe,C:\\apps\\,Everyone,0"});
  kavu::testing::TempDir dir;
  const std::string program = (dir.path() / "tools.exe").string();
  {
    using testing::GroupIcon;
    std::ofstream(program, std::ios::binary)
        << testing::BuildPe({{3, 1, std::string(40, 'a')},
                             {3, 2, std::string(50, 'b')},
                             {14, 1, GroupIcon({{32, 32, 32, 40, 1}})},
                             {14, 2, GroupIcon({{32, 32, 32, 50, 2}})}})
               .bytes;
  }
  MainWindowParts parts;
  parts.setup = MakeSetup();
  parts.choose_icon_file = [&](QWidget*) { return program; };
  MainWindow window(std::move(parts));
  window.app_list()->setCurrentRow(0);
  QPointer<EditorWindow> editor = window.ListBox1DblClick();
  ASSERT_TRUE(editor);
  EXPECT_FALSE(editor->apply_button()->isEnabled());

  // Cancelled first, then the second icon of the program.
  std::vector<std::string> seen;
  for (bool take : {false, true}) {
    QTimer::singleShot(0, [&seen, take] {
      auto* picker = qobject_cast<IconPickerWindow*>(QApplication::activeModalWidget());
      if (picker == nullptr) return;
      seen.push_back(picker->windowTitle().toStdString());
      EXPECT_FALSE(picker->ok_button()->isEnabled());
      picker->browse_button()->click();
      EXPECT_TRUE(picker->slider()->isEnabled());
      picker->slider()->setValue(1);
      seen.push_back(picker->position_text().toStdString() + " " +
                     picker->count_text().toStdString());
      if (take) {
        picker->ok_button()->click();
      } else {
        picker->reject();
      }
    });
    editor->icon_button()->click();
  }
  EXPECT_THAT(seen, ElementsAre("Icon", "Icon 2 of 2 icons", "Icon", "Icon 2 of 2 icons"));
  EXPECT_EQ(editor->editor().icon_hex(), IconHexFromBytes(IconsOfFile(program)[1]));
  EXPECT_TRUE(editor->apply_button()->isEnabled());
  editor->apply_button()->click();
  EXPECT_THAT(Read("APPS.VLX"),
              ElementsAre("Everyone,REF1,Editor," + IconHexFromBytes(IconsOfFile(program)[1])));
}

// The key the next server's wizard asks for, shown only when the administrator asks.
TEST_F(FormsTest, TheServerConfigurationShowsTheFarmKeyOnRequest) {
  Write("BRAX_SVR.TXT", {"TS1"});
  auto window = Window();
  QPointer<ServerConfigWindow> config = window->TBItem25Click();
  ASSERT_TRUE(config);
  ASSERT_NE(config->show_key_button(), nullptr);
  EXPECT_TRUE(config->farm_key()->isHidden());
  config->show_key_button()->click();
  EXPECT_FALSE(config->farm_key()->isHidden());
  EXPECT_THAT(config->farm_key()->text().toStdString(),
              ::testing::StartsWith("The farm key cannot be read: "));

  const std::string key = MakeFarmKey();
  ASSERT_EQ(WriteFarmKey(registry_, machine_.machine(), key), FarmKeyResult::kOk);
  config->show_key_button()->click();
  EXPECT_EQ(config->farm_key()->text().toStdString(), FarmKeyToHex(key));
  EXPECT_TRUE(config->farm_key()->isReadOnly());
  // Showing the key changes nothing that Apply would write.
  EXPECT_FALSE(config->apply_button()->isEnabled());
}

TEST_F(FormsTest, TheVersionsWindowAboutBoxAndSplashShowTheirTexts) {
  kavu::testing::TempDir folder;
  std::filesystem::copy_file(kavu::testing::ProgramPath("pellow"), folder.path() / "morsk");
  MainWindowParts parts;
  parts.setup = MakeSetup();
  parts.program_folder = folder.path();
  MainWindow window(std::move(parts));
  window.TBItem30Click(false);
  auto* versions = window.findChild<VersionsWindow*>(QStringLiteral("Form8"));
  ASSERT_NE(versions, nullptr);
  EXPECT_EQ(versions->windowTitle(), "Kavu Version Information");
  EXPECT_EQ(versions->lines().size(), 8);
  EXPECT_EQ(versions->lines()[3], "MORSK.EXE     1.2");
  EXPECT_EQ(versions->lines()[0], "KAVU.DLL      ");

  window.TBItem11Click(false);
  auto* about = window.findChild<AboutBox*>(QStringLiteral("Form6"));
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->windowTitle(), "About Kavu");
  QStringList texts;
  for (QLabel* label : about->findChildren<QLabel*>()) texts.push_back(label->text());
  EXPECT_TRUE(texts.contains("Kavu - Version 1.2"));

  SplashWindow splash;
  EXPECT_EQ(splash.windowTitle(), "Initializing");
  EXPECT_EQ(splash.progress()->text(), ".");
  splash.SetProgress("Checking Domain Membership");
  EXPECT_EQ(splash.progress()->text(), "Checking Domain Membership");
}

}  // namespace
}  // namespace kavu::pellow
