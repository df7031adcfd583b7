// The console's forms under the offscreen platform, over a real machine registry and service
// manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QtCharts/QLineSeries>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "affinity/console/affinity_dialog.h"
#include "affinity/console/console_machine.h"
#include "affinity/console/cpu_usage_window.h"
#include "affinity/console/engine_windows.h"
#include "affinity/console/main_window.h"
#include "affinity/console/tests/fake_process_counters.h"
#include "shared/affinity_rules.h"
#include "shared/affinity_support.h"
#include "tests/support/child_process.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/temp_machine.h"

namespace kavu::morsk {
namespace {

using kavu::testing::ProgramPath;
using kavu::testing::RunProgram;
using platform::Hive;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// All tests share one offscreen QApplication. The fixture asks for it in its constructor so that
// widgets can be created.
QApplication& App() { return kavu::testing::OffscreenApp(); }

using kavu::testing::Settle;

// Prompts are recorded instead of shown. confirm returns answer_, choose_program returns chosen_,
// and the engine check only counts how often it is asked for.
class FormsTest : public ::testing::Test {
 protected:
  FormsTest() : here_(machine_.machine()) { App(); }

  std::unique_ptr<MainWindow> Window() {
    ConsoleParts parts;
    parts.machine = &machine_.machine();
    parts.registry = &here_.registry();
    parts.services = &here_.services();
    parts.events = &here_.events();
    // make_unique copies counters_, so a window's counters hold the readings that were set when
    // the window asked for them. Changes made to counters_ later do not reach a copy that already
    // exists.
    parts.make_counters = [this]() -> std::unique_ptr<ProcessCounters> {
      auto counters = std::make_unique<testing::FakeProcessCounters>(counters_);
      return counters;
    };
    parts.own_program = ProgramPath("morsk");
    parts.prompts.inform = [this](QWidget*, const QString& text) {
      messages_.push_back(text.toStdString());
    };
    parts.prompts.confirm = [this](QWidget*, const QString& question) {
      questions_.push_back(question.toStdString());
      return answer_;
    };
    parts.prompts.choose_program = [this](QWidget*, const QString&) { return chosen_; };
    parts.engine_check = [this](QWidget*) { ++engine_checks_; };
    return std::make_unique<MainWindow>(std::move(parts));
  }

  std::vector<std::string> ListTexts(const QListWidget* list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list->count(); ++i) texts.push_back(list->item(i)->text().toStdString());
    return texts;
  }

  std::optional<uint32_t> Dword(const std::string& app, const char* name) {
    return platform::ReadRegDword(here_.registry(), Hive::kLocalMachine,
                                  std::string(kAffinityAppsKey) + "\\" + app, name);
  }

  kavu::testing::TempMachine machine_;
  ConsoleMachine here_;
  testing::FakeProcessCounters counters_;
  std::vector<std::string> messages_;
  std::vector<std::string> questions_;
  bool answer_ = false;
  QString chosen_;
  int engine_checks_ = 0;
};

TEST_F(FormsTest, TheMainWindowListsTheRulesAndShowsTheEngineState) {
  for (const char* app : {"XTERM.EXE", "TOP.EXE"}) {
    here_.registry().CreateKey(Hive::kLocalMachine, std::string(kAffinityAppsKey) + "\\" + app);
  }
  auto window = Window();
  EXPECT_EQ(window->windowTitle(), "Kavu CPU Affinity Engine");
  // The list widget must show the applications in the same order as the console's own list.
  EXPECT_EQ(ListTexts(window->app_list()), window->console().apps());
  EXPECT_THAT(window->console().apps(), ::testing::UnorderedElementsAre("XTERM.EXE", "TOP.EXE"));
  for (const char* hint :
       {"Add Application", "Delete Application", "Show Applications CPU Time",
        "Configure Application CPU Affinity", "No new Ostrum Parameters", "Help"}) {
    EXPECT_NE(window->tool_button(hint), nullptr) << hint;
  }
  EXPECT_EQ(window->engine_timer()->interval(), MainWindow::kEngineFirstCheckMs);

  // The timer slot is called directly so the test does not wait. The first call switches the timer
  // from its first-check interval to the regular one.
  window->Timer2Timer();
  EXPECT_EQ(window->panel(1)->text(), "Ostrum Engine is not installed");
  EXPECT_EQ(window->engine_timer()->interval(), MainWindow::kEngineCheckMs);
  EXPECT_EQ(engine_checks_, 0);

  // Installed and stopped: the first check of a new window offers the start, once.
  auto install = RunProgram({ProgramPath("nostrel").string(), "/INSTALL"},
                            {machine_.machine().RootEnvironmentEntry()});
  ASSERT_EQ(install.exit_code, 0) << install.output;
  auto second = Window();
  // Two ticks of a new window over a stopped service lead to exactly one engine check, because the
  // start is offered once.
  second->Timer2Timer();
  second->Timer2Timer();
  EXPECT_EQ(second->panel(1)->text(), "Ostrum Engine is stopped");
  EXPECT_EQ(engine_checks_, 1);

  // The click signal is emitted directly. The clicked application then appears in the first status
  // panel.
  window->app_list()->itemClicked(window->app_list()->item(1));
  EXPECT_EQ(window->panel(0)->text().toStdString(), window->console().apps()[1]);

  const QImage shot = window->grab().toImage();
  EXPECT_FALSE(shot.isNull());
}

// Help starts the viewer "kavuhelp" from an absolute folder of the search path: one in the
// current folder never runs, whether the path names that folder as "." or as an empty entry.
TEST_F(FormsTest, HelpNeverStartsAViewerFromTheCurrentFolder) {
  // The folder that becomes the working folder and the folder named on the search path each hold a
  // viewer script. Only the one on the path may run.
  kavu::testing::TempDir dir;
  const fs::path current = dir.path() / "current";
  const fs::path tools = dir.path() / "tools";
  fs::create_directories(current);
  fs::create_directories(tools);
  // Each viewer writes its pid where the test finds it, then waits to be stopped.
  auto viewer = [&](const fs::path& folder, const std::string& marker) {
    const fs::path script = folder / "kavuhelp";
    const fs::path file = dir.path() / marker;
    // The pid is written to a temporary file and then renamed, so the marker appears only when it
    // is complete. exec keeps that pid for the sleep, so the recorded pid is the process left to
    // stop.
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << file.string() << ".tmp'\n/bin/mv '"
                          << file.string() << ".tmp' '" << file.string()
                          << "'\nexec /bin/sleep 60\n";
    fs::permissions(script, fs::perms::owner_all);
    return file;
  };
  const fs::path from_path = viewer(tools, "tools.pid");
  const fs::path from_current = viewer(current, "current.pid");
  // Whatever started is stopped by its pid, also when the test fails.
  struct Stopper {
    std::vector<fs::path> markers;
    ~Stopper() {
      for (const fs::path& marker : markers) {
        std::ifstream in(marker);
        pid_t pid = 0;
        if (!(in >> pid) || pid <= 0) continue;
        kill(pid, SIGKILL);
        kavu::testing::WaitUntil([pid] { return kill(pid, 0) != 0; }, std::chrono::seconds(5));
        fs::remove(marker);
      }
    }
  };
  // The saved PATH and working folder are put back when the test leaves, also after a failed
  // ASSERT.
  struct Restore {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::path folder = fs::current_path();
    ~Restore() {
      setenv("PATH", path.c_str(), 1);
      fs::current_path(folder);
    }
  } restore;
  // The working folder is changed before the window exists, so "." and an empty entry both resolve
  // to the folder holding the forbidden viewer.
  fs::current_path(current);
  auto window = Window();
  for (const std::string& relative : {std::string("."), std::string()}) {
    SCOPED_TRACE("PATH entry \"" + relative + "\"");
    Stopper stopper{{from_path, from_current}};
    // For example ".:<dir>/tools:/usr/bin:/bin", or with a leading ":" for the empty entry. In a
    // POSIX search path, the empty entry also means the current folder.
    const std::string path = relative + ":" + tools.string() + ":/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    QToolButton* help = window->tool_button("Help");
    ASSERT_NE(help, nullptr);
    help->click();
    EXPECT_TRUE(
        kavu::testing::WaitUntil([&] { return fs::exists(from_path); }, std::chrono::seconds(20)))
        << "the viewer on the search path did not start";
    // This is checked only after the viewer from the path has appeared, so a viewer from the
    // current folder would have had the same time to start.
    EXPECT_FALSE(fs::exists(from_current)) << "the viewer in the current folder ran";
  }
}

TEST_F(FormsTest, TheWindowKeepsItsPlaceForTheNextRunWhileItIsOnAScreen) {
  const QRect place(40, 30, 700, 420);
  {
    auto window = Window();
    window->resize(place.size());
    window->move(place.topLeft());
    // Closing saves the place under the current user's placement key. The window is destroyed at
    // the end of the block.
    window->close();
  }
  EXPECT_EQ(platform::ReadRegDword(here_.registry(), Hive::kCurrentUser, MainWindow::kPlacementKey,
                                   "Width"),
            700u);
  {
    auto window = Window();
    EXPECT_EQ(QRect(window->pos(), window->size()), place);
  }
  // A place off every screen is not taken.
  platform::WriteRegDword(here_.registry(), Hive::kCurrentUser, MainWindow::kPlacementKey, "Left",
                          50000);
  auto window = Window();
  EXPECT_NE(window->pos().x(), 50000);
}

TEST_F(FormsTest, NewOpensTheDialogWhoseApplyWritesTheRuleAndDeleteAsksFirst) {
  // A one-byte file in the machine root is what the chooser returns. The dialog titles it by its
  // upper-cased file name.
  const fs::path program = machine_.root() / "worker";
  std::ofstream(program) << "x";
  auto window = Window();
  chosen_ = QString::fromStdString(program.string());
  QPointer<AffinityDialog> dialog = window->NewApplication();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "CPU Affinity for WORKER.EXE");
  EXPECT_THAT(ListTexts(window->app_list()), ElementsAre("WORKER.EXE"));
  EXPECT_EQ(window->panel(0)->text(), "WORKER.EXE");

  const int cpus = GetProcessorCount(here_.registry());
  for (int n = 0; n < 32; ++n) {
    // All 32 boxes start ticked, but only those below the processor count can be changed.
    EXPECT_EQ(dialog->box(n)->isEnabled(), n < cpus) << n;
    EXPECT_TRUE(dialog->box(n)->isChecked()) << n;
  }
  EXPECT_FALSE(dialog->enable_box()->isChecked());
  EXPECT_EQ(dialog->mode_list()->currentText(), "Balanced");
  EXPECT_EQ(dialog->priority_list()->currentText(), "Normal");
  EXPECT_FALSE(dialog->apply_button()->isEnabled());

  dialog->box(0)->setChecked(false);
  EXPECT_TRUE(dialog->apply_button()->isEnabled());
  // Apply is refused while the rule is not enabled. The message is shown, the dialog stays open
  // and no mask is written.
  dialog->Button1Click();  // not enabled: refused, the dialog stays
  EXPECT_THAT(messages_,
              ElementsAre("You need to enable these settings\r\nin order to apply them"));
  ASSERT_TRUE(dialog);
  EXPECT_EQ(Dword("WORKER.EXE", "AMask"), std::nullopt);

  dialog->enable_box()->setChecked(true);
  dialog->mode_list()->setCurrentIndex(1);
  // The priority text is typed rather than chosen from the list. The test expects it to be stored
  // as 0xFFFFFFFF.
  dialog->priority_list()->lineEdit()->setText("Fast");  // typed, no entry chosen
  dialog->Button1Click();
  // Lets the pending close and deletion run, so the QPointer becomes null.
  Settle();
  EXPECT_FALSE(dialog);  // applied and closed
  // The 32-processor case avoids a shift by 32. With 4 processors, all is 0xF and the expected
  // mask is 0xE, because box 0 was cleared.
  const uint32_t all = cpus >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << cpus) - 1;
  EXPECT_EQ(Dword("WORKER.EXE", "AMask"), all & ~1u);
  EXPECT_EQ(Dword("WORKER.EXE", "AMaskStatic"), 1u);
  EXPECT_EQ(Dword("WORKER.EXE", "Priority"), 0xFFFFFFFFu);

  // With answer_ false, the question is asked but the rule stays. With true, the rule goes and the
  // panel is cleared. A third call with nothing selected asks nothing, so only two questions are
  // recorded.
  window->DeleteApplication();
  EXPECT_THAT(questions_, ElementsAre("Delete WORKER.EXE now?"));
  EXPECT_THAT(ListTexts(window->app_list()), ElementsAre("WORKER.EXE"));
  answer_ = true;
  window->DeleteApplication();
  EXPECT_TRUE(ListTexts(window->app_list()).empty());
  EXPECT_EQ(window->panel(0)->text(), "");
  window->DeleteApplication();  // nothing selected: nothing asked
  EXPECT_EQ(questions_.size(), 2u);
}

TEST_F(FormsTest, OneRestartWindowAtATimeAndANewOneAfterItCloses) {
  auto window = Window();
  QPointer<EngineRestartWindow> restart = window->Restart();
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->windowTitle(), "Pelder Engine Restart");
  // While a restart window is open, asking for another one gives nullptr.
  EXPECT_EQ(window->Restart(), nullptr);

  restart->Button1Click();  // not installed: the start fails
  EXPECT_TRUE(restart->step(0)->isChecked() && restart->step(1)->isChecked());
  EXPECT_FALSE(restart->step(2)->isChecked());
  EXPECT_EQ(restart->progress()->text(), "FAILED TO RESTART THE OSTRUM ENGINE");
  EXPECT_EQ(restart->restart_button()->text(), "&Retry");
  EXPECT_TRUE(restart->restart_button()->isEnabled());

  restart->close_button()->click();
  // The window must actually be destroyed before Restart hands out a new one, which starts again
  // with the "&Restart" caption.
  Settle();
  EXPECT_FALSE(restart);
  QPointer<EngineRestartWindow> again = window->Restart();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->restart_button()->text(), "&Restart");
}

TEST_F(FormsTest, TheCpuWindowPlotsThePickedProcessAndShowsTheRealtimeIndicator) {
  const std::string key = std::string(kAffinityAppsKey) + "\\BURN.EXE";
  here_.registry().CreateKey(Hive::kLocalMachine, key);
  // The application's preferred share is 25. The expected quota line is flat at that value.
  platform::WriteRegDword(here_.registry(), Hive::kLocalMachine, key, "Preferred CPU", 25);
  const std::string realtime = std::string(kAffinityBaseKey) + "Status\\Realtime";
  here_.registry().CreateKey(Hive::kLocalMachine, realtime);
  // The realtime status key gets a value named "41". Its effect appears only once the process with
  // pid 41 is picked.
  platform::WriteRegDword(here_.registry(), Hive::kLocalMachine, realtime, "41", 1);
  // Open selects the first reading, where both processes have 0. Each later reading moves to the
  // second and then stays there, giving pid 40 the value 10 and pid 41 the value 20.
  counters_.readings = {{{"burn", 40, 0}, {"burn", 41, 0}}, {{"burn", 40, 10}, {"burn", 41, 20}}};

  auto window = Window();
  window->RefreshAppList();
  window->app_list()->itemClicked(window->app_list()->item(0));
  QPointer<CpuUsageWindow> cpu = window->ShowCpuTime();
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->windowTitle(), "CPU usage for BURN.EXE");
  // The plot starts with 50 points, the last at x 49.
  EXPECT_EQ(cpu->cpu_series()->count(), 50);
  EXPECT_EQ(cpu->quota_series()->at(49), QPointF(49, 25));
  EXPECT_FALSE(cpu->realtime_indicator()->isVisibleTo(cpu));

  cpu->Timer1Timer();
  ASSERT_EQ(cpu->process_list()->count(), 2);
  cpu->process_list()->itemClicked(cpu->process_list()->item(1));
  cpu->Timer2Timer();
  EXPECT_EQ(cpu->cpu_series()->count(), 50);
  // A new reading pushes one point in and the oldest out. The count stays 50, the last x becomes
  // 50 and pid 41's value 20 is plotted.
  EXPECT_EQ(cpu->cpu_series()->at(49), QPointF(50, 20));
  EXPECT_EQ(cpu->no_quota_series()->at(49), QPointF(50, 80));
  EXPECT_TRUE(cpu->realtime_indicator()->isVisibleTo(cpu));

  cpu->pause_button()->click();
  EXPECT_EQ(cpu->pause_button()->text(), "&Start");
  // While paused, a tick plots nothing, so the last point stays the same.
  cpu->Timer2Timer();  // paused: nothing moves
  EXPECT_EQ(cpu->cpu_series()->at(49), QPointF(50, 20));
  EXPECT_FALSE(cpu->grab().toImage().isNull());
}

TEST_F(FormsTest, ACpuWindowWithoutTheProcessCountersShowsWhyAndCloses) {
  here_.registry().CreateKey(Hive::kLocalMachine, std::string(kAffinityAppsKey) + "\\BURN.EXE");
  // The failure text from Open is shown to the user, and no CPU window is returned.
  counters_.open_failure = "Cannot locate performance counters";
  auto window = Window();
  window->app_list()->itemClicked(window->app_list()->item(0));
  EXPECT_EQ(window->ShowCpuTime(), nullptr);
  EXPECT_THAT(messages_, ElementsAre("Cannot locate performance counters"));
}

}  // namespace
}  // namespace kavu::morsk
