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
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <fstream>
#include <iterator>

#include "console/about_box.h"
#include "console/editor_window.h"
#include "console/icon_picker_window.h"
#include "console/icon_source.h"
#include "console/main_window.h"
#include "console/settings_windows.h"
#include "console/splash_window.h"
#include "console/tests/console_fixture.h"
#include "console/tests/pe_fixture.h"
#include "console/versions_window.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/farm_files.h"
#include "shared/farm_key.h"
#include "tests/support/child_process.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/store_faults.h"
#include "tests/support/temp_machine.h"

namespace kavu::pellow {
namespace {

using ::testing::ElementsAre;

// FormsTest's constructor calls this so an application object exists before any widget is made.
QApplication& App() { return kavu::testing::OffscreenApp(); }

using kavu::testing::Settle;

// The entry a user reaches through the menu bar along `path`; null when it is not there.
QAction* MenuAction(const QMainWindow& window, const std::vector<QString>& path) {
  // Walks the path caption by caption, matching the exact text including its & marker. If two
  // entries share a caption, the last one wins. An entry without a submenu leaves nothing to
  // search, so a longer path through it yields null. For example, kServerConfiguration matches
  // "&Tools" in the bar, then "&Kavu Farm" under it, then the entry itself.
  QList<QAction*> actions = window.menuBar()->actions();
  QAction* found = nullptr;
  for (const QString& caption : path) {
    found = nullptr;
    for (QAction* action : actions) {
      if (action->text() == caption) found = action;
    }
    if (found == nullptr) return nullptr;
    actions = found->menu() ? found->menu()->actions() : QList<QAction*>();
  }
  return found;
}

// Chooses the menu entry as a user does; fails the test when the menu lacks it.
void Choose(const QMainWindow& window, const std::vector<QString>& path) {
  // A failed ASSERT here only leaves this helper, so callers follow with their own check on the
  // window it should have opened; a disabled entry also fails.
  QAction* action = MenuAction(window, path);
  ASSERT_NE(action, nullptr) << path.back().toStdString() << " is not in the menu";
  ASSERT_TRUE(action->isEnabled());
  action->trigger();
}

// The child windows of type T in the frame, oldest first.
template <typename T>
std::vector<T*> Children(const MainWindow& window) {
  std::vector<T*> found;
  // subWindowList defaults to creation order, which is what makes the result oldest first.
  for (QMdiSubWindow* sub : window.mdi()->subWindowList()) {
    if (auto* child = qobject_cast<T*>(sub->widget())) found.push_back(child);
  }
  return found;
}

// The child window of type T that the last command opened; null when none is open.
template <typename T>
T* Newest(const MainWindow& window) {
  std::vector<T*> all = Children<T>(window);
  return all.empty() ? nullptr : all.back();
}

// Clicks the toolbar button of `caption` as a user does; fails the test when there is none.
void Press(const MainWindow& window, const char* caption) {
  // Clicks the real button on the toolbar named "Tools" rather than triggering the action, so a
  // button that is missing from that bar fails even when the action exists.
  QAction* action = window.tool_button(caption);
  ASSERT_NE(action, nullptr) << caption << " is not on the toolbar";
  auto* bar = window.findChild<QToolBar*>(QStringLiteral("Tools"));
  ASSERT_NE(bar, nullptr);
  auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(action));
  ASSERT_NE(button, nullptr) << caption;
  button->click();
}

// Shared by several tests so each opens the Server Configuration window through the same menu
// path.
const std::vector<QString> kServerConfiguration = {"&Tools", "&Kavu Farm", "&Server Configuration"};

class FormsTest : public testing::ConsoleFixture {
 protected:
  FormsTest() { App(); }

  // Passing xp builds the Windows XP layout, in which the farm buttons are hidden. The program
  // chooser reads chosen_ through this when it runs, so a test may set chosen_ after building the
  // window. Icons from files always come back empty here.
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

  // The visible text of each row, top to bottom.
  std::vector<std::string> ListTexts(const QListWidget* list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list->count(); ++i) texts.push_back(list->item(i)->text().toStdString());
    return texts;
  }

  std::string chosen_;
  // The base fixture's machine_ is built before this member, so the registry opens over an
  // existing machine.
  platform::SqliteRegistry registry_{machine_.machine()};
};

TEST_F(FormsTest, TheMainWindowShowsTheStoreTheServicesAndTheVersion) {
  // Each APPS.VLX line holds the group, the reference, the description and the icon field, in that
  // order; the list shows the descriptions in file order.
  Write("APPS.VLX", {"Everyone,REF1,Editor,", "Everyone,REF2,Mail,ZZ"});
  Write("SL_FLAG.CNF", {"5"});
  // Runs the service program's install in the machine's environment so that one of the two service
  // images reads as stopped while the other stays not installed.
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
  // Called directly instead of waiting for the timer, so the panel shows the flag file's value at
  // once.
  window->Timer1Timer();
  EXPECT_EQ(window->panel(2)->text(), "5");
  EXPECT_EQ(window->service_image(0), ServiceImage::kStopped);
  EXPECT_EQ(window->service_image(1), ServiceImage::kNotInstalled);
  for (const char* caption : {"Add", "Modify", "Delete", "Add To Farm", "Remove From Farm"}) {
    ASSERT_NE(window->tool_button(caption), nullptr) << caption;
    EXPECT_TRUE(window->tool_button(caption)->isVisible()) << caption;
  }
  EXPECT_EQ(window->tool_button("Add")->toolTip(), "Publish a new application");
  // Rendering the window must produce an image, which shows it paints without failing.
  EXPECT_FALSE(window->grab().toImage().isNull());

  // Closing the status panel by its own button unticks its menu entry.
  auto* status = window->findChild<QDockWidget*>("Service Status");
  ASSERT_NE(status, nullptr);
  // The window is shown first so the dock starts visible and its close actually hides it.
  window->show();
  status->close();
  EXPECT_FALSE(status->toggleViewAction()->isChecked());
  EXPECT_EQ(status->toggleViewAction()->text(), "S&tatus");

  // A second window built for Windows XP, checked for the same buttons.
  auto xp = Window(true);
  EXPECT_FALSE(xp->tool_button("Add To Farm")->isVisible());
  EXPECT_FALSE(xp->tool_button("Remove From Farm")->isVisible());
  EXPECT_TRUE(xp->tool_button("Add")->isVisible());
}

TEST_F(FormsTest, AddModifyAndDeleteThroughTheForms) {
  Write("BRAX_SVR.TXT", {"TS1"});
  Write("SL_FLAG.CNF", {"1"});
  auto window = Window();
  // Set before Add so the chooser hands this path to the new editor's command field.
  chosen_ = "C:\\apps\\xterm.exe";
  QPointer<EditorWindow> editor = window->TBItem21Click();
  ASSERT_TRUE(editor);
  EXPECT_TRUE(editor->apply_button()->isEnabled());
  EXPECT_EQ(editor->command_field()->text(), "C:\\apps\\xterm.exe");
  editor->description_field()->setText("Terminal");
  // setText does not emit textEdited, so the signal is sent by hand to look like typing, which is
  // what marks the form changed.
  emit editor->description_field()->textEdited("Terminal");
  editor->ok_button()->click();
  // Lets deferred deletions run, so the QPointer clears once the editor has closed.
  Settle();
  EXPECT_FALSE(editor);  // applied and closed
  EXPECT_THAT(ListTexts(window->app_list()), ElementsAre("Terminal"));
  const std::string ref = window->console().ReferenceAt(0);
  EXPECT_THAT(Read("APPS.VLX"), ElementsAre("Everyone," + ref + ",Terminal,"));
  // Every write bumps the flag file by one: 1 before, 2 after the add, then 3 after the modify and
  // 4 after the delete.
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("2"));

  // Reloading the list after the write clears the selection, so the double click has no row to
  // open.
  EXPECT_EQ(window->ListBox1DblClick(), nullptr);  // nothing selected after the reload
  window->app_list()->setCurrentRow(0);
  QPointer<EditorWindow> modify = window->ListBox1DblClick();
  ASSERT_TRUE(modify);
  EXPECT_EQ(modify->windowTitle(), "Terminal");
  EXPECT_EQ(modify->editor().title(), "Terminal");
  // For an existing application the description cannot be edited, and Apply stays disabled until
  // some field changes.
  EXPECT_TRUE(modify->description_field()->isReadOnly());
  EXPECT_FALSE(modify->apply_button()->isEnabled());
  modify->command_field()->setText("C:\\apps\\xterm.exe -ls");
  emit modify->command_field()->textEdited("C:\\apps\\xterm.exe -ls");
  EXPECT_TRUE(modify->apply_button()->isEnabled());
  modify->apply_button()->click();
  // The application's own file holds the server, the command, the command's folder, the group and
  // 0; for "C:\apps\xterm.exe -ls" the folder is expected as "C:\apps\".
  EXPECT_THAT(Read("SL_" + ref + ".SIF"),
              ElementsAre("TS1,C:\\apps\\xterm.exe -ls,C:\\apps\\,Everyone,0"));
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("3"));

  // Answers the deletion's confirmation with yes.
  answer_ = true;
  window->TBItem19Click();  // the reload cleared the selection: nothing happens
  EXPECT_THAT(asked_, ::testing::IsEmpty());
  window->app_list()->setCurrentRow(0);
  window->TBItem19Click();
  EXPECT_EQ(window->app_list()->count(), 0);
  // Deleting removes the application's own file along with its APPS.VLX line.
  EXPECT_THAT(Read("SL_" + ref + ".SIF"), ElementsAre("<missing>"));
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("4"));
}

TEST_F(FormsTest, TheDefaultsAndServerConfigurationWindowsWriteWhatTheyShow) {
  Write("BRAX_SVR.TXT", {"TS1", "TS2"});
  Write("SL_FLAG.CNF", {"1"});
  auto window = Window();
  Choose(*window, {"&Tools", "&Defaults"});
  QPointer<DefaultsWindow> defaults = Newest<DefaultsWindow>(*window);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->windowTitle(), "Default Settings");
  // A fresh Defaults window shows box 4 ticked and Apply disabled until a box changes.
  EXPECT_TRUE(defaults->box(4)->isChecked());
  EXPECT_FALSE(defaults->apply_button()->isEnabled());
  defaults->box(1)->setChecked(false);
  EXPECT_TRUE(defaults->apply_button()->isEnabled());
  defaults->apply_button()->click();
  // SL_GEN.LDI holds one line per box, 1 for ticked; unticking box 1 puts "0" in the second line.
  EXPECT_THAT(Read("SL_GEN.LDI"), ElementsAre("1", "0", "1", "1", "1"));
  EXPECT_FALSE(defaults->apply_button()->isEnabled());

  // Reached through the toolbar here and through the menu further down, so both routes open the
  // same window type.
  Press(*window, "Server Configuration");
  QPointer<ServerConfigWindow> config = Newest<ServerConfigWindow>(*window);
  ASSERT_TRUE(config);
  ASSERT_EQ(config->grid()->rowCount(), 2);
  EXPECT_EQ(config->grid()->item(1, 0)->text(), "TS2");
  // The server name column is fixed; only the column beside it takes text.
  EXPECT_FALSE(config->grid()->item(1, 0)->flags() & Qt::ItemIsEditable);
  config->grid()->item(1, 1)->setText("ts2.example.test");
  EXPECT_TRUE(config->apply_button()->isEnabled());
  // This server's name for its certificates and the port its relay hands connections to.
  for (auto [field, text] : {std::pair{0, "ts1.example.test"}, std::pair{2, "3390"}}) {
    config->field(field)->setText(QString::fromLatin1(text));
    emit config->field(field)->textEdited(QString::fromLatin1(text));
  }
  config->apply_button()->click();
  // One line per grid row in grid order, empty where no alternate name was given: TS1 has none,
  // TS2 has "ts2.example.test".
  EXPECT_THAT(Read("ALTERNATE_SVR.TXT"), ElementsAre("", "ts2.example.test"));
  // The flag started at 1; the Defaults apply made it 2 and this apply made it 3.
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("3"));
  EXPECT_FALSE(config->apply_button()->isEnabled());
  // Reads a value under the local machine's parameters key, where the two fields are stored.
  auto local = [this](const char* name) {
    return platform::ReadRegString(registry_, platform::Hive::kLocalMachine,
                                   platform::kLocalParamsKey, name);
  };
  EXPECT_EQ(local("myFQDN"), "ts1.example.test");
  EXPECT_EQ(local("RDPLoopbackPort"), "3390");

  // A new window shows what the last one wrote.
  Choose(*window, kServerConfiguration);
  ServerConfigWindow* again = Newest<ServerConfigWindow>(*window);
  // A second command opens a new window rather than raising the first one.
  ASSERT_NE(again, config.data());
  EXPECT_EQ(again->grid()->item(1, 1)->text(), "ts2.example.test");
  EXPECT_EQ(again->field(0)->text(), "ts1.example.test");
  EXPECT_EQ(again->field(2)->text(), "3390");
}

// Every command where the user looks for it: its menu entry and, where it has one, its
// toolbar button with its hint. On Windows XP the three farm buttons leave the toolbar while
// the menu keeps them, and the menu entry still opens the Server Configuration window.
TEST_F(FormsTest, EveryCommandIsInItsMenuAndOnTheToolbar) {
  // The menu path, the toolbar caption or null when there is no button, the expected tooltip or
  // null when it is not checked, and whether the button is hidden on Windows XP.
  struct Command {
    std::vector<QString> menu;
    const char* tool;
    const char* hint;
    bool farm;
  } commands[] = {
      {{"&File", "E&xit"}, nullptr, nullptr, false},
      {{"&Applications", "&Add"}, "Add", "Publish a new application", false},
      {{"&Applications", "&Modify"}, "Modify", "Modify the selected published application", false},
      {{"&Applications", "&Delete"}, "Delete", "Delete the selected published application", false},
      {{"&Tools", "&Defaults"}, "Defaults", "Default Load Balancing Parameters", false},
      {{"&Tools", "&Kavu Farm", "&Add to farm"},
       "Add To Farm",
       "Add this server to an existing Kavu farm",
       true},
      {{"&Tools", "&Kavu Farm", "&Remove from farm"},
       "Remove From Farm",
       "Remove this server from the current farm",
       true},
      {kServerConfiguration, "Server Configuration", "List the current servers in this farm", true},
      {{"&Tools", "T&oolbars", "&Main menu"}, nullptr, nullptr, false},
      {{"&Tools", "T&oolbars", "&Toolbar"}, nullptr, nullptr, false},
      {{"&Tools", "T&oolbars", "&Application List"}, nullptr, nullptr, false},
      {{"&Tools", "T&oolbars", "S&tatus"}, nullptr, nullptr, false},
      {{"&Window", "&Tile"}, nullptr, nullptr, false},
      {{"&Window", "&Cascade"}, nullptr, nullptr, false},
      {{"&Help", "Help &Index"}, "Help", nullptr, false},
      {{"&Help", "Kavu on the &Web"}, "Kavu Website", "Kavu on the web", false},
      {{"&Help", "&Version Information"}, nullptr, nullptr, false},
      {{"&Help", "&About Kavu"}, nullptr, nullptr, false},
  };
  Write("BRAX_SVR.TXT", {"TS1"});
  // Both layouts are checked with the same table.
  for (bool xp : {false, true}) {
    SCOPED_TRACE(xp ? "Windows XP" : "Windows Server 2003");
    auto window = Window(xp);
    for (const Command& c : commands) {
      SCOPED_TRACE(c.menu.back().toStdString());
      EXPECT_NE(MenuAction(*window, c.menu), nullptr);
      if (c.tool == nullptr) continue;
      QAction* button = window->tool_button(c.tool);
      ASSERT_NE(button, nullptr);
      // A button is hidden only when the window is for Windows XP and the command is a farm
      // command.
      EXPECT_EQ(button->isVisible(), !(xp && c.farm));
      if (c.hint != nullptr) {
        EXPECT_EQ(button->toolTip(), c.hint);
      }
    }
    // On XP too, the menu entry must still open the window and list the server from BRAX_SVR.TXT.
    Choose(*window, kServerConfiguration);
    ServerConfigWindow* config = Newest<ServerConfigWindow>(*window);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->windowTitle(), "Server Configuration");
    EXPECT_EQ(config->grid()->item(0, 0)->text(), "TS1");
  }
  QStringList popup;
  // The window outlives the loop: a temporary in the range would go before its actions are read.
  auto window = Window();
  // The list's own actions are its popup menu, in the order they are offered.
  for (QAction* action : window->app_list()->actions()) popup << action->text();
  EXPECT_EQ(popup, QStringList({"&Add", "&Modify", "&Delete"}));
}

// A store that refuses the write: every "&Apply" and "&Ok" that writes, and the delete, show
// one message naming the failure, write nothing and leave their window open, so that the same
// button writes the change once the store takes it again.
TEST_F(FormsTest, AStoreThatRefusesTheWriteIsReportedAndTheWindowStays) {
  // What one command leaves the test: how to press its writing button again, the window it lives
  // in, and its Apply button to check afterwards.
  struct Pressed {
    std::function<void()> press;
    QPointer<QWidget> form;
    QPointer<QPushButton> apply;
    bool windowed = true;  // the delete has no window of its own
  };
  // Opens the first application for editing and makes one change. A default Pressed, which has no
  // press, is returned when no editor opened, so the ASSERT on pressed.press catches it. apply is
  // always the Apply button, even when Ok is the one pressed, because the test checks that the
  // change can still be applied.
  auto edit_application = [](MainWindow& window, bool ok) -> Pressed {
    window.app_list()->setCurrentRow(0);
    Choose(window, {"&Applications", "&Modify"});
    EditorWindow* editor = Newest<EditorWindow>(window);
    if (editor == nullptr) return {};
    editor->command_field()->setText("C:\\apps\\xterm.exe -ls");
    emit editor->command_field()->textEdited("C:\\apps\\xterm.exe -ls");
    QPushButton* button = ok ? editor->ok_button() : editor->apply_button();
    return {[button] { button->click(); }, editor, editor->apply_button()};
  };
  auto edit_defaults = [](MainWindow& window, bool ok) -> Pressed {
    Choose(window, {"&Tools", "&Defaults"});
    DefaultsWindow* defaults = Newest<DefaultsWindow>(window);
    if (defaults == nullptr) return {};
    // Unticking one box is the change that enables Apply and Ok.
    defaults->box(1)->setChecked(false);
    QPushButton* button = ok ? defaults->ok_button() : defaults->apply_button();
    return {[button] { button->click(); }, defaults, defaults->apply_button()};
  };
  struct Command {
    const char* name;
    std::function<Pressed(MainWindow&)> open;
  } commands[] = {
      {"the editor's Apply", [&](MainWindow& w) { return edit_application(w, false); }},
      {"the editor's Ok", [&](MainWindow& w) { return edit_application(w, true); }},
      {"the defaults' Apply", [&](MainWindow& w) { return edit_defaults(w, false); }},
      {"the defaults' Ok", [&](MainWindow& w) { return edit_defaults(w, true); }},
      {"the server configuration's Apply",
       [](MainWindow& w) -> Pressed {
         Choose(w, kServerConfiguration);
         ServerConfigWindow* config = Newest<ServerConfigWindow>(w);
         if (config == nullptr) return {};
         // Giving TS1 an alternate name is the change this window writes.
         config->grid()->item(0, 1)->setText("ts1.example.test");
         QPushButton* button = config->apply_button();
         return {[button] { button->click(); }, config, button};
       }},
      {"Delete",
       [](MainWindow& w) -> Pressed {
         w.app_list()->setCurrentRow(0);
         // The window is captured by reference; it lives until the end of the round, after both
         // presses.
         return {[&w] { Choose(w, {"&Applications", "&Delete"}); }, nullptr, nullptr, false};
       }},
  };
  // kBusy holds a lock on the store while the button is pressed; kDamaged overwrites a page of the
  // store file.
  enum class Fault { kBusy, kDamaged };
  const std::filesystem::path store = machine_.machine().StorePath();
  answer_ = true;
  for (Fault fault : {Fault::kBusy, Fault::kDamaged}) {
    for (const Command& command : commands) {
      const char* named = fault == Fault::kBusy ? "busy" : "damaged";
      SCOPED_TRACE(std::string(command.name) + ", " + named);
      // Removing the file makes the first Write create a new container, so each round starts from
      // the same store.
      std::filesystem::remove(store);
      Write("BRAX_SVR.TXT", {"TS1"});
      Write("SL_FLAG.CNF", {"1"});
      Write("APPS.VLX", {"Everyone,REF1,Editor,"});
      Write("SL_REF1.SIF", {"TS1,C:\\apps\\xterm.exe,C:\\apps\\,Everyone,0"});
      // A file of its own that the damage spoils; the files the forms read stay readable.
      Write("NOTES.TXT", std::vector<std::string>(200, std::string(50, 'n')));
      // The whole store file as it was before the fault, written back later to undo the damage.
      const std::string sound = kavu::testing::ReadFileText(store);
      auto window = Window();
      Pressed pressed = command.open(*window);
      ASSERT_TRUE(pressed.press);
      // Messages from opening the window are dropped, so only what the press shows is counted.
      shown_.clear();
      {
        // A short wait for the busy store, put back to the default whatever happens.
        struct BusyWait {
          // The wait is cut to 300 ms so the refused write returns quickly, and the destructor
          // restores 10 s even when an ASSERT leaves this block early.
          BusyWait() { SetContainerBusyTimeout(std::chrono::milliseconds(300)); }
          ~BusyWait() { SetContainerBusyTimeout(std::chrono::seconds(10)); }
        };
        std::unique_ptr<BusyWait> busy_wait;
        std::unique_ptr<kavu::testing::StoreLocker> lock;
        if (fault == Fault::kBusy) {
          busy_wait = std::make_unique<BusyWait>();
          lock = std::make_unique<kavu::testing::StoreLocker>(store, std::chrono::seconds(60));
          ASSERT_TRUE(lock->held());
        } else {
          ASSERT_TRUE(kavu::testing::OverwriteTablePage(store, "NOTES.TXT"));
        }
        // Taken after the fault is in place, so the comparison below shows whether the press
        // changed the file at all.
        const std::string refused = kavu::testing::ReadFileText(store);
        pressed.press();
        Settle();
        if (lock) {
          EXPECT_TRUE(lock->Release());
        }
        EXPECT_EQ(kavu::testing::ReadFileText(store), refused) << "something was written";
      }
      // Exactly one message: an error whose text names the fault ("busy" or "damaged").
      EXPECT_EQ(shown_.size(), 1u) << ::testing::PrintToString(Texts());
      if (!shown_.empty()) {
        EXPECT_EQ(shown_[0].first, BoxKind::kError);
        EXPECT_THAT(shown_[0].second, ::testing::HasSubstr(named));
      }
      if (pressed.windowed) {
        ASSERT_TRUE(pressed.form) << "the window closed";
        // The form must still be the newest child, so the failure opened no other window.
        EXPECT_EQ(Newest<QWidget>(*window), pressed.form.data());
        EXPECT_TRUE(pressed.apply->isEnabled()) << "the change cannot be applied again";
      }
      // The list and the console's lines still hold the one application, so nothing was reloaded
      // from a half-written store.
      EXPECT_EQ(window->app_list()->count(), 1);
      EXPECT_EQ(window->console().application_lines().size(), 1u);

      // The same button again, now that the store takes the write.
      if (fault == Fault::kDamaged) {
        // Puts the sound bytes back; for kBusy the lock was already released above.
        std::ofstream(store, std::ios::binary | std::ios::trunc) << sound;
      }
      shown_.clear();
      pressed.press();
      Settle();
      EXPECT_THAT(Texts(), ::testing::IsEmpty());
      // The second press wrote exactly once: the flag went from 1 to 2.
      EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("2"));
    }
  }
}

// The window comes back where it was closed; a damaged value leaves it where Qt puts it.
TEST_F(FormsTest, TheMainWindowKeepsItsPositionBetweenRuns) {
  {
    auto window = Window();
    window->show();
    // Closing the window records its position under the current user's placement key.
    window->move(123, 45);
    window->close();
  }
  EXPECT_EQ(platform::ReadRegString(registry_, platform::Hive::kCurrentUser,
                                    MainWindow::kPlacementKey, "Left"),
            "123");
  EXPECT_EQ(Window()->pos(), QPoint(123, 45));

  // Where a window lands when no saved placement is used, built from empty parts.
  const QPoint fresh = [] {
    MainWindowParts parts;
    return MainWindow(std::move(parts)).pos();
  }();
  // A Top value that is not a number makes the window ignore the saved placement entirely, Left
  // included.
  ASSERT_EQ(platform::WriteRegString(registry_, platform::Hive::kCurrentUser,
                                     MainWindow::kPlacementKey, "Top", "45x"),
            platform::kErrorSuccess);
  EXPECT_EQ(Window()->pos(), fresh);
  // A number far off any screen is refused the same way.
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
    // A program with two icon images and two groups, each group naming one of them.
    std::ofstream(program, std::ios::binary)
        << testing::BuildPe({{3, 1, std::string(40, 'a')},
                             {3, 2, std::string(50, 'b')},
                             {14, 1, GroupIcon({{32, 32, 32, 40, 1}})},
                             {14, 2, GroupIcon({{32, 32, 32, 50, 2}})}})
               .bytes;
  }
  MainWindowParts parts;
  parts.setup = MakeSetup();
  // Browse in the picker gets this program's path instead of a file dialog.
  parts.choose_icon_file = [&](QWidget*) { return program; };
  MainWindow window(std::move(parts));
  window.app_list()->setCurrentRow(0);
  QPointer<EditorWindow> editor = window.ListBox1DblClick();
  ASSERT_TRUE(editor);
  EXPECT_FALSE(editor->apply_button()->isEnabled());

  // Cancelled first, then the second icon of the program.
  std::vector<std::string> seen;
  for (bool take : {false, true}) {
    // The icon button opens the picker modally and does not return until it closes, so this check
    // is queued to run inside the picker's event loop. If no picker is active it records nothing,
    // and the check on seen then fails.
    QTimer::singleShot(0, [&seen, take] {
      auto* picker = qobject_cast<IconPickerWindow*>(QApplication::activeModalWidget());
      if (picker == nullptr) return;
      seen.push_back(picker->windowTitle().toStdString());
      EXPECT_FALSE(picker->ok_button()->isEnabled());
      picker->browse_button()->click();
      EXPECT_TRUE(picker->slider()->isEnabled());
      // Position 1 is the second icon: "Icon 2 of" followed by "2 icons".
      picker->slider()->setValue(1);
      seen.push_back(picker->position_text().toStdString() + " " +
                     picker->count_text().toStdString());
      if (take) {
        picker->ok_button()->click();
      } else {
        // Rejecting leaves the editor's icon untouched; only the accepted round changes it.
        picker->reject();
      }
    });
    editor->icon_button()->click();
  }
  EXPECT_THAT(seen, ElementsAre("Icon", "Icon 2 of 2 icons", "Icon", "Icon 2 of 2 icons"));
  // The editor now holds the hex form of the program's second icon, which also enables Apply.
  EXPECT_EQ(editor->editor().icon_hex(), IconHexFromBytes(IconsOfFile(program)[1]));
  EXPECT_TRUE(editor->apply_button()->isEnabled());
  editor->apply_button()->click();
  // After Apply, the hex goes into the fourth field of the application's line.
  EXPECT_THAT(Read("APPS.VLX"),
              ElementsAre("Everyone,REF1,Editor," + IconHexFromBytes(IconsOfFile(program)[1])));
}

// The key the next server's wizard asks for, shown only when the administrator asks.
TEST_F(FormsTest, TheServerConfigurationShowsTheFarmKeyOnRequest) {
  Write("BRAX_SVR.TXT", {"TS1"});
  auto window = Window();
  Choose(*window, kServerConfiguration);
  QPointer<ServerConfigWindow> config = Newest<ServerConfigWindow>(*window);
  ASSERT_TRUE(config);
  ASSERT_NE(config->show_key_button(), nullptr);
  // The key stays hidden until the button is clicked.
  EXPECT_TRUE(config->farm_key()->isHidden());
  config->show_key_button()->click();
  EXPECT_FALSE(config->farm_key()->isHidden());
  // With no key written yet, the field shows why it cannot be read instead of a key.
  EXPECT_THAT(config->farm_key()->text().toStdString(),
              ::testing::StartsWith("The farm key cannot be read: "));

  const std::string key = MakeFarmKey();
  ASSERT_EQ(WriteFarmKey(registry_, machine_.machine(), key), FarmKeyResult::kOk);
  // Each click reads the key again, so the key written after the first click appears as hex.
  config->show_key_button()->click();
  EXPECT_EQ(config->farm_key()->text().toStdString(), FarmKeyToHex(key));
  EXPECT_TRUE(config->farm_key()->isReadOnly());
  // Showing the key changes nothing that Apply would write.
  EXPECT_FALSE(config->apply_button()->isEnabled());
}

TEST_F(FormsTest, TheVersionsWindowAboutBoxAndSplashShowTheirTexts) {
  // The console where the build puts it, on a machine whose system directory has the logon
  // library.
  MainWindowParts parts;
  parts.setup = MakeSetup();
  // The folder of the built programs, where the versions window reads each program's version.
  parts.program_folder = kavu::testing::ProgramPath("pellow").parent_path();
  parts.machine = &machine_.machine();
  MainWindow window(std::move(parts));
  std::vector<std::string> lines;
  QString title;
  // Queued like the picker check, because the versions window runs modally until it is accepted.
  QTimer::singleShot(0, [&] {
    auto* versions = qobject_cast<VersionsWindow*>(QApplication::activeModalWidget());
    if (versions == nullptr) return;
    title = versions->windowTitle();
    for (const QString& line : versions->lines()) lines.push_back(line.toStdString());
    versions->accept();
  });
  Choose(window, {"&Help", "&Version Information"});
  EXPECT_EQ(title, "Kavu Version Information");
  // Each line pads the file name to 14 columns and then gives its version, or nothing when it has
  // none; "KAVU.DLL" is 8 characters and is followed by 6 spaces.
  EXPECT_THAT(lines, ElementsAre("KAVU.DLL      1.2", "KESTRIN.DLL   ", "GINAMRSK.EXE  ",
                                 "MORSK.EXE     1.2", "SEAMMRSK.EXE  ", "CALVOT.EXE    1.2",
                                 "DRONEL.EXE    1.2", "NOSTREL.EXE   1.2"));

  window.TBItem11Click(false);
  // The about box is found by its object name among the window's children.
  auto* about = window.findChild<AboutBox*>(QStringLiteral("Form6"));
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->windowTitle(), "About Kavu");
  QStringList texts;
  for (QLabel* label : about->findChildren<QLabel*>()) texts.push_back(label->text());
  EXPECT_TRUE(texts.contains("Kavu - Version 1.2"));

  SplashWindow splash;
  EXPECT_EQ(splash.windowTitle(), "Initializing");
  EXPECT_EQ(splash.progress()->text(), ".");
  // The progress label shows the latest text passed in, replacing the initial ".".
  splash.SetProgress("Checking Domain Membership");
  EXPECT_EQ(splash.progress()->text(), "Checking Domain Membership");
}

}  // namespace
}  // namespace kavu::pellow
