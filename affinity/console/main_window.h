#pragma once

#include <QMainWindow>
#include <QPointer>
#include <array>
#include <functional>
#include <memory>

#include "affinity/console/affinity_console.h"
#include "affinity/console/engine_windows.h"
#include "affinity/console/form_prompts.h"
#include "affinity/console/process_counters.h"

class QLabel;
class QListWidget;
class QMenu;
class QTimer;
class QToolBar;
class QToolButton;

namespace kavu::morsk {

class AffinityDialog;
class CpuUsageWindow;

// What the main window works on.
struct ConsoleParts {
  const platform::Machine* machine = nullptr;  // where the help viewer is started
  platform::Registry* registry = nullptr;
  Services* services = nullptr;
  platform::EventLog* events = nullptr;
  std::function<std::unique_ptr<ProcessCounters>()> make_counters;
  std::filesystem::path own_program;
  FormPrompts prompts;
  // Shows the check window modally; the interactive one unless a test replaces it.
  std::function<void(QWidget* parent)> engine_check;
};

class ConsoleMachine;

// The parts of a console on a machine, with the interactive prompts and check window.
ConsoleParts MachineParts(ConsoleMachine& here);

// The console's main window: the applications with a rule key, their commands, and the
// engine's state in the status bar.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int kEngineFirstCheckMs = 1000;
  static constexpr int kEngineCheckMs = 5000;
  // Where the window's place is kept between runs, per user.
  static constexpr const char* kPlacementKey = "SOFTWARE\\Brennholt\\Varnholm\\Morsk";

  explicit MainWindow(ConsoleParts parts, QWidget* parent = nullptr);
  ~MainWindow() override;

  AffinityConsole& console() { return console_; }
  QListWidget* app_list() const { return list_; }
  QLabel* panel(int i) const { return panels_[i]; }
  QToolButton* tool_button(const QString& hint) const;
  QTimer* engine_timer() const { return timer2_; }
  EngineRestartWindow* restart_window() const { return restart_; }

  void RefreshAppList();
  // The commands of the tool bar; they return the window they opened, if any.
  AffinityDialog* NewApplication();
  void DeleteApplication();
  CpuUsageWindow* ShowCpuTime();
  AffinityDialog* ShowAffinity();
  EngineRestartWindow* Restart();
  void Help();
  void About();
  void Timer1Timer();
  void Timer2Timer();

 protected:
  // Keeps the window's place for the next run.
  void closeEvent(QCloseEvent* event) override;

 private:
  void RestorePlacement();
  QToolButton* AddTool(QToolBar* bar, int icon, const QString& hint, std::function<void()> handler);
  void SelectRow(int row);

  ConsoleParts parts_;
  AffinityConsole console_;
  QListWidget* list_ = nullptr;
  QMenu* context_ = nullptr;
  std::array<QLabel*, 3> panels_{};
  QTimer* timer1_ = nullptr;
  QTimer* timer2_ = nullptr;
  QPointer<EngineRestartWindow> restart_;
};

}  // namespace kavu::morsk
