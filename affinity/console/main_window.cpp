/*
 * Builds the main window over AffinityConsole, which holds the application list and the selection.
 * List clicks, the tool bar, the menus and the context menu call console_, then redraw the list
 * and the status panels. timer1_ refreshes the selected name and the clock each second. timer2_
 * fires first after kEngineFirstCheckMs and then every kEngineCheckMs; it shows the engine's state
 * and, when a start is offered, the check window. The window's place is read from and written to a
 * per-user registry key.
 */
#include "affinity/console/main_window.h"

#include <QApplication>
#include <QDockWidget>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTime>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include "affinity/console/affinity_dialog.h"
#include "affinity/console/console_machine.h"
#include "affinity/console/cpu_usage_window.h"
#include "affinity/console/engine_windows.h"
#include "shared/affinity_support.h"
#include "shared/program_starter.h"

namespace kavu::morsk {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

constexpr int kSelectedPanelWidth = 110;

}  // namespace

// The registry, services, events and the counters factory all refer into here, so here must
// outlive the returned parts.
ConsoleParts MachineParts(ConsoleMachine& here) {
  ConsoleParts parts;
  parts.machine = &here.machine();
  parts.registry = &here.registry();
  parts.services = &here.services();
  parts.events = &here.events();
  parts.make_counters = [&here] { return here.MakeCounters(); };
  std::error_code ec;
  // The running program's path; on error ec is set and the path is empty, so its parent folder,
  // used for help and the file dialog, is empty too.
  parts.own_program = std::filesystem::read_symlink("/proc/self/exe", ec);
  parts.prompts = FormPrompts::Interactive();
  return parts;
}

MainWindow::MainWindow(ConsoleParts parts, QWidget* parent)
    : QMainWindow(parent),
      parts_(std::move(parts)),
      console_(*parts_.registry, *parts_.services, *parts_.events, parts_.own_program,
               [] { QApplication::beep(); }) {
  setWindowTitle(QStringLiteral("Kavu CPU Affinity Engine"));
  resize(760, 480);
  // Centre the window first, so it has a place when no saved place is accepted.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  RestorePlacement();
  // A test may supply engine_check; otherwise a modal EngineCheckWindow is built on the stack and
  // destroyed when exec returns.
  if (!parts_.engine_check) {
    parts_.engine_check = [this](QWidget* parent) {
      EngineCheckWindow check(*parts_.services, parts_.prompts, parent);
      check.exec();
    };
  }

  QToolBar* tools = addToolBar(QStringLiteral("Tools"));
  tools->setMovable(false);
  tools->setIconSize(QSize(32, 32));
  AddTool(tools, QStyle::SP_FileIcon, QStringLiteral("Add Application"),
          [this] { NewApplication(); });
  AddTool(tools, QStyle::SP_TrashIcon, QStringLiteral("Delete Application"),
          [this] { DeleteApplication(); });
  tools->addSeparator();
  AddTool(tools, QStyle::SP_ComputerIcon, QStringLiteral("Show Applications CPU Time"),
          [this] { ShowCpuTime(); });
  AddTool(tools, QStyle::SP_FileDialogDetailedView,
          QStringLiteral("Configure Application CPU Affinity"), [this] { ShowAffinity(); });
  tools->addSeparator();
  AddTool(tools, QStyle::SP_BrowserReload, QStringLiteral("No new Ostrum Parameters"),
          [this] { Restart(); });
  tools->addSeparator();
  AddTool(tools, QStyle::SP_MessageBoxQuestion, QStringLiteral("Help"), [this] { Help(); });

  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  file->addAction(QStringLiteral("&Exit"), this, &QWidget::close);
  QMenu* apps = menuBar()->addMenu(QStringLiteral("A&pplications"));
  apps->addAction(QStringLiteral("&Add"), this, [this] { NewApplication(); });
  apps->addAction(QStringLiteral("&Delete"), this, [this] { DeleteApplication(); });
  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->addAction(QStringLiteral("&Help"), this, [this] { Help(); });
  help->addAction(QStringLiteral("&About Kavu"), this, [this] { About(); });

  auto* dock = new QDockWidget(QStringLiteral("Applications"), this);
  dock->setObjectName(QStringLiteral("Applications"));
  dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  list_ = new QListWidget;
  list_->setIconSize(QSize(20, 16));
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  dock->setWidget(list_);
  addDockWidget(Qt::LeftDockWidgetArea, dock);
  auto* centre = new QWidget;
  centre->setMinimumWidth(200);
  setCentralWidget(centre);

  context_ = new QMenu(this);
  context_->addAction(QStringLiteral("Set &CPU Affinity"), this, [this] { ShowAffinity(); });
  context_->addAction(QStringLiteral("S&how CPU Time"), this, [this] { ShowCpuTime(); });
  connect(list_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { SelectRow(list_->row(item)); });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
    SelectRow(list_->row(item));
    ShowAffinity();
  });
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // Over an item the menu acts on that item, elsewhere on the selected application.
    if (QListWidgetItem* item = list_->itemAt(at)) {
      list_->setCurrentItem(item);
      SelectRow(list_->row(item));
    }
    context_->popup(list_->viewport()->mapToGlobal(at));
  });

  // Panel 0 shows the selected application, panel 1 the engine state and panel 2 the clock.
  for (int i = 0; i < 3; ++i) {
    panels_[i] = new QLabel;
    panels_[i]->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    // The state panel takes the width the other two leave.
    statusBar()->addWidget(panels_[i], i == 1 ? 1 : 0);
  }
  panels_[0]->setFixedWidth(kSelectedPanelWidth);

  timer1_ = new QTimer(this);
  timer1_->setInterval(1000);
  connect(timer1_, &QTimer::timeout, this, &MainWindow::Timer1Timer);
  timer1_->start();
  timer2_ = new QTimer(this);
  timer2_->setSingleShot(true);
  timer2_->setInterval(kEngineFirstCheckMs);
  connect(timer2_, &QTimer::timeout, this, &MainWindow::Timer2Timer);

  // Fill the list and the panels now rather than waiting a second for the first tick; the engine
  // check then starts its own one-shot countdown.
  RefreshAppList();
  Timer1Timer();
  timer2_->start();
}

MainWindow::~MainWindow() = default;

// The icon arrives as an int and is cast to StandardPixmap. The tooltip also serves as the key
// that tool_button searches for.
QToolButton* MainWindow::AddTool(QToolBar* bar, int icon, const QString& hint,
                                 std::function<void()> handler) {
  auto* button = new QToolButton;
  button->setIcon(style()->standardIcon(static_cast<QStyle::StandardPixmap>(icon)));
  button->setToolTip(hint);
  button->setAutoRaise(true);
  button->setFixedSize(40, 40);
  connect(button, &QToolButton::clicked, this, std::move(handler));
  bar->addWidget(button);
  return button;
}

QToolButton* MainWindow::tool_button(const QString& hint) const {
  // Checks every child tool button in turn and returns the first whose tooltip equals hint, or
  // null when none does.
  for (QToolButton* b : findChildren<QToolButton*>()) {
    if (b->toolTip() == hint) return b;
  }
  return nullptr;
}

void MainWindow::SelectRow(int row) {
  // Rows outside the list are ignored.
  if (row < 0 || row >= list_->count()) return;
  console_.Select(list_->item(row)->text().toStdString());
  panels_[0]->setText(Q(console_.selected()));
}

void MainWindow::RefreshAppList() {
  console_.RefreshAppList();
  list_->clear();
  // paths() is indexed with each position in apps(), so the two lists are read in parallel and
  // must be the same length.
  for (size_t i = 0; i < console_.apps().size(); ++i) {
    auto* item = new QListWidgetItem(ProgramIcon(Q(console_.paths()[i])), Q(console_.apps()[i]));
    // Row height is 16 pixels, or the font height plus 2 when that is larger.
    item->setSizeHint(QSize(item->sizeHint().width(), std::max(16, fontMetrics().height() + 2)));
    list_->addItem(item);
  }
}

AffinityDialog* MainWindow::NewApplication() {
  // The file dialog opens in the console program's own folder; a cancelled dialog adds nothing.
  const QString folder = Q(console_.own_program().parent_path().string());
  const QString path = parts_.prompts.choose_program(this, folder);
  if (path.isEmpty()) return nullptr;
  console_.AddApplication(path.toStdString());
  RefreshAppList();
  // Shows the selection the console holds after the add, then opens the affinity dialog for it.
  panels_[0]->setText(Q(console_.selected()));
  return ShowAffinity();
}

void MainWindow::DeleteApplication() {
  const std::string question = console_.DeleteQuestion();
  // An empty question means there is nothing to delete; otherwise the user must confirm.
  if (question.empty() || !parts_.prompts.confirm(this, Q(question))) return;
  console_.DeleteSelected();
  RefreshAppList();
  panels_[0]->setText(Q(console_.selected()));
}

CpuUsageWindow* MainWindow::ShowCpuTime() {
  if (console_.selected().empty()) return nullptr;
  auto* window = new CpuUsageWindow(*parts_.registry, parts_.make_counters(), parts_.prompts, this);
  // A window whose Start fails is neither shown nor returned; it remains a child of this window.
  if (!window->Start(Q(console_.selected()))) return nullptr;
  window->show();
  return window;
}

AffinityDialog* MainWindow::ShowAffinity() {
  const std::string path = console_.SelectedPath();
  // Needs both a selected name and its program path; the dialog reads the processor count from the
  // registry.
  if (console_.selected().empty() || path.empty()) return nullptr;
  auto* dialog = new AffinityDialog(*parts_.registry, GetProcessorCount(*parts_.registry),
                                    parts_.prompts, this);
  dialog->LoadAffinityDialog(Q(console_.selected()), Q(path));
  dialog->show();
  return dialog;
}

EngineRestartWindow* MainWindow::Restart() {
  // One restart window at a time; the pointer clears itself whenever that window goes.
  if (restart_) return nullptr;
  restart_ = new EngineRestartWindow(*parts_.services, this);
  restart_->show();
  return restart_;
}

// The viewer is looked up as the publisher console looks up its helpers, never in the current
// folder; a failure is not reported.
void MainWindow::Help() {
  // Without a machine there is nowhere to start the viewer.
  if (parts_.machine == nullptr) return;
  const ProgramStarter starter(*parts_.machine, parts_.own_program.parent_path());
  starter.Start("kavuhelp", {});
}

void MainWindow::About() {
  QMessageBox::about(this, QStringLiteral("About Kavu"),
                     QStringLiteral("Kavu CPU Affinity Engine Configuration"));
}

namespace {
constexpr const char* kPlacementValues[] = {"Left", "Top", "Width", "Height"};
}  // namespace

// Reads Left, Top, Width and Height as DWORDs; if any value is missing, the centred place stays.
// The cast to int32_t restores negative coordinates, for example 0xFFFFFF9C back to -100.
void MainWindow::RestorePlacement() {
  int v[4];
  for (int i = 0; i < 4; ++i) {
    std::optional<uint32_t> d = platform::ReadRegDword(
        *parts_.registry, platform::Hive::kCurrentUser, kPlacementKey, kPlacementValues[i]);
    if (!d) return;
    v[i] = static_cast<int32_t>(*d);
  }
  const QRect place(v[0], v[1], v[2], v[3]);
  // A place on a screen that is no longer there is not taken.
  QScreen* screen = QGuiApplication::screenAt(place.center());
  // Sizes under 200 by 150 are ignored, as is a place whose centre is on no screen.
  if (place.width() < 200 || place.height() < 150 || screen == nullptr) return;
  resize(place.size());
  move(place.topLeft());
}

void MainWindow::closeEvent(QCloseEvent* event) {
  const QRect place(pos(), size());
  // Negative positions are stored as their two's complement bits, which RestorePlacement reads
  // back.
  const int v[] = {place.x(), place.y(), place.width(), place.height()};
  for (int i = 0; i < 4; ++i) {
    platform::WriteRegDword(*parts_.registry, platform::Hive::kCurrentUser, kPlacementKey,
                            kPlacementValues[i], static_cast<uint32_t>(v[i]));
  }
  QMainWindow::closeEvent(event);
}

void MainWindow::Timer1Timer() {
  panels_[0]->setText(Q(console_.selected()));
  // The clock panel shows 24-hour hh:mm and is refreshed each second.
  panels_[2]->setText(QTime::currentTime().toString(QStringLiteral("hh:mm")));
}

// Each run rearms the single-shot timer with kEngineCheckMs. Because the default check window
// blocks in exec, the next check is counted from when that window closes.
void MainWindow::Timer2Timer() {
  AffinityConsole::EngineState state = console_.CheckEngine();
  panels_[1]->setText(Q(state.text));
  if (state.offer_start) parts_.engine_check(this);
  timer2_->setInterval(kEngineCheckMs);
  timer2_->start();
}

}  // namespace kavu::morsk
