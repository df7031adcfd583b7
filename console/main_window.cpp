/*
 * Builds the console's main window from MainWindowParts and a PublisherConsole created from their
 * setup. The window has a docked list of published applications, a docked list of service-state
 * rows, four status-bar panels, menus partly mirrored by a toolbar, and an MDI area for child
 * windows. The list is rebuilt from the console's application lines whenever an editor applies or
 * a delete succeeds, and each row uses the same index for its icon, description and reference. A
 * repeating timer polls the console for service states and the configuration version. The window's
 * position is read from and written to the current user's registry hive.
 */
#include "console/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <cstdlib>

#include "console/about_box.h"
#include "console/editor_window.h"
#include "console/icon_picker_window.h"
#include "console/settings_windows.h"
#include "console/versions.h"
#include "console/versions_window.h"
#include "platform/services/service_manager.h"
#include "shared/farm_files.h"

namespace kavu::pellow {
namespace {

// A store peer may send anything; a larger field is not taken as an icon.
constexpr size_t kMaxIconBytes = 256 * 1024;

// Converts a std::string to a QString; the rest of this file uses it for console text.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// The fallback picture used whenever an icon field cannot be decoded; it is a standard style icon
// scaled to the requested size.
QPixmap OwnIcon(int size) {
  return QApplication::style()->standardIcon(QStyle::SP_DesktopIcon).pixmap(size, size);
}

// Running maps to the apply picture and stopped to the pause picture; any other state falls
// through to the cancel picture.
QPixmap ServicePixmap(ServiceImage image) {
  QStyle::StandardPixmap which = image == ServiceImage::kRunning   ? QStyle::SP_DialogApplyButton
                                 : image == ServiceImage::kStopped ? QStyle::SP_MediaPause
                                                                   : QStyle::SP_DialogCancelButton;
  return QApplication::style()->standardIcon(which).pixmap(16, 16);
}

}  // namespace

// The length check runs before decoding, so an oversized field is never turned into bytes: two hex
// digits per byte means more than 524288 characters is refused.
QPixmap MainWindow::IconFromHex(const std::string& hex, int size) {
  if (hex.size() / 2 > kMaxIconBytes) return OwnIcon(size);
  std::vector<uint8_t> bytes = IconBytesFromHex(hex);
  // An .ico file starts with 0, 1 and at least one image entry of 16 bytes.
  if (bytes.size() < 22 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1 || bytes[3] != 0) {
    return OwnIcon(size);
  }
  // The entry count is little-endian in bytes 4 and 5. For example, count 1 needs 6 + 16 = 22
  // bytes, which a 22-byte field just meets, while count 2 would need 38 bytes and falls back.
  const size_t count = bytes[4] | (bytes[5] << 8);
  if (count == 0 || 6 + count * 16 > bytes.size()) return OwnIcon(size);
  QPixmap pixmap;
  if (!pixmap.loadFromData(bytes.data(), static_cast<uint>(bytes.size()), "ICO")) {
    return OwnIcon(size);
  }
  // Non-square icons keep their shape inside the size-by-size box.
  return pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// parts_ is declared before console_, so it is built first; console_ is built from the moved-in
// copy, not from the moved-from argument.
MainWindow::MainWindow(MainWindowParts parts) : parts_(std::move(parts)), console_(parts_.setup) {
  setWindowTitle(QStringLiteral("Kavu Configuration"));
  mdi_ = new QMdiArea(this);
  setCentralWidget(mdi_);

  apps_dock_ = new QDockWidget(QStringLiteral("Applications"), this);
  apps_dock_->setObjectName(QStringLiteral("Applications"));
  list_ = new QListWidget(apps_dock_);
  list_->setIconSize(QSize(16, 16));
  list_->setContextMenuPolicy(Qt::ActionsContextMenu);
  apps_dock_->setWidget(list_);
  addDockWidget(Qt::LeftDockWidgetArea, apps_dock_);
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { ListBox1DblClick(); });

  status_dock_ = new QDockWidget(QStringLiteral("Service Status"), this);
  status_dock_->setObjectName(QStringLiteral("Service Status"));
  auto* status = new QWidget(status_dock_);
  auto* rows = new QVBoxLayout(status);
  // The three rows follow the order of kStatusServices, which Timer1Timer reads by the same index
  // into service_labels_ and service_images_.
  const char* captions[] = {"Load Balancer", "Syncroniser", "Corvane"};
  for (int i = 0; i < 3; ++i) {
    auto* row = new QWidget(status);
    auto* line = new QHBoxLayout(row);
    service_labels_[i] = new QLabel(row);
    auto* caption = new QLabel(QString::fromLatin1(captions[i]), row);
    QFont bold = caption->font();
    bold.setBold(true);
    caption->setFont(bold);
    line->addWidget(service_labels_[i]);
    line->addWidget(caption);
    line->addStretch();
    rows->addWidget(row);
    row->setVisible(i < 2);  // the third product's row is kept but hidden
  }
  status_dock_->setWidget(status);
  addDockWidget(Qt::LeftDockWidgetArea, status_dock_);

  // Panel 0 shows the domain name, panel 2 the configuration version (set by the timer) and panel
  // 3 the domain controller.
  for (int i = 0; i < 4; ++i) {
    panels_[i] = new QLabel(this);
    statusBar()->addWidget(panels_[i], 1);
  }
  panels_[0]->setText(Q(parts_.domain_name));
  panels_[3]->setText(Q(parts_.domain_controller));
  // The console keeps its own group list unless the start-up steps found some.
  if (!parts_.groups.empty()) console_.set_groups(parts_.groups);

  // The menus must exist before the tool_button lookups below, which find actions by the object
  // names BuildMenus gives them.
  BuildMenus();
  console_.Start();
  LoadApplicationList();
  // The farm buttons are hidden on XP; the menu keeps them.
  if (parts_.windows_xp) {
    // These captions must match the toolbar names passed to command in BuildMenus exactly, or the
    // lookup returns null and the button stays visible.
    for (const char* caption : {"Add To Farm", "Remove From Farm", "Server Configuration"}) {
      if (QAction* action = tool_button(QString::fromLatin1(caption))) action->setVisible(false);
    }
  }
  // The timer is started after the first list load. Its first tick fires one interval later, so
  // the service rows are empty until then.
  timer_ = new QTimer(this);
  timer_->setInterval(kStatusTimerMs);
  connect(timer_, &QTimer::timeout, this, &MainWindow::Timer1Timer);
  timer_->start();
  // The saved position is applied last and overrides the window system's own placement.
  RestorePosition();
}

MainWindow::~MainWindow() = default;

// The window's place between runs (its position only), in the user's own hive.
void MainWindow::RestorePosition() {
  // Without a registry the window keeps its default place, and SavePosition also writes nothing.
  if (!parts_.registry) return;
  auto read = [this](const char* name) -> std::optional<int64_t> {
    auto text = platform::ReadRegString(*parts_.registry, platform::Hive::kCurrentUser,
                                        kPlacementKey, name);
    // A missing value or one that is not a whole number gives nullopt, and the window then stays
    // where it is.
    return text ? ParseWholeNumber(*text) : std::nullopt;
  };
  std::optional<int64_t> left = read("Left");
  std::optional<int64_t> top = read("Top");
  // A place far off any screen is a damaged value, not a position.
  constexpr int64_t kFar = 100000;
  // Both coordinates must be present and nearer than 100000 pixels to the origin; for example,
  // Left=120 and Top=-40 is applied, while Left=250000 is ignored.
  if (left && top && std::abs(*left) < kFar && std::abs(*top) < kFar) {
    move(static_cast<int>(*left), static_cast<int>(*top));
  }
}

void MainWindow::SavePosition() {
  if (!parts_.registry) return;
  const QPoint at = pos();
  // Both values are stored as decimal text, which is the form RestorePosition parses back.
  platform::WriteRegString(*parts_.registry, platform::Hive::kCurrentUser, kPlacementKey, "Left",
                           std::to_string(at.x()));
  platform::WriteRegString(*parts_.registry, platform::Hive::kCurrentUser, kPlacementKey, "Top",
                           std::to_string(at.y()));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The position is saved before the base class handles the close, while pos() still holds the
  // final place.
  SavePosition();
  QMainWindow::closeEvent(event);
}

void MainWindow::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  file->addAction(QStringLiteral("E&xit"), this, &QWidget::close);
  QMenu* apps = menuBar()->addMenu(QStringLiteral("&Applications"));
  tools_ = addToolBar(QStringLiteral("Tools"));
  tools_->setObjectName(QStringLiteral("Tools"));
  // Each command adds a menu entry. When `tool` is given, it also adds a toolbar action that
  // shares the handler, carries the hint as its tooltip, and uses `tool` as its object name for
  // tool_button.
  auto command = [this](QMenu* menu, const char* caption, const char* tool, const char* hint,
                        auto handler) {
    menu->addAction(QString::fromLatin1(caption), this, handler);
    if (tool) {
      QAction* action = tools_->addAction(QString::fromLatin1(tool), this, handler);
      action->setToolTip(QString::fromLatin1(hint));
      action->setObjectName(QString::fromLatin1(tool));
    }
  };
  command(apps, "&Add", "Add", "Publish a new application", [this] { TBItem21Click(); });
  command(apps, "&Modify", "Modify", "Modify the selected published application",
          [this] { ListBox1DblClick(); });
  command(apps, "&Delete", "Delete", "Delete the selected published application",
          [this] { TBItem19Click(); });
  // The list's right-click menu repeats Add, Modify and Delete, because the list uses
  // Qt::ActionsContextMenu.
  for (auto [caption, handler] :
       {std::pair<const char*, std::function<void()>>{"&Add", [this] { TBItem21Click(); }},
        {"&Modify", [this] { ListBox1DblClick(); }},
        {"&Delete", [this] { TBItem19Click(); }}}) {
    auto* action = new QAction(QString::fromLatin1(caption), list_);
    connect(action, &QAction::triggered, this, handler);
    list_->addAction(action);
  }
  QMenu* tools = menuBar()->addMenu(QStringLiteral("&Tools"));
  command(tools, "&Defaults", "Defaults", "Default Load Balancing Parameters",
          [this] { TBItem22Click(); });
  QMenu* farm = tools->addMenu(QStringLiteral("&Kavu Farm"));
  command(farm, "&Add to farm", "Add To Farm", "Add this server to an existing Kavu farm",
          [this] { console_.AddToFarm(); });
  command(farm, "&Remove from farm", "Remove From Farm", "Remove this server from the current farm",
          [this] { console_.RemoveFromFarm(); });
  command(farm, "&Server Configuration", "Server Configuration",
          "List the current servers in this farm", [this] { TBItem25Click(); });
  QMenu* bars = tools->addMenu(QStringLiteral("T&oolbars"));
  QAction* menu_tick = bars->addAction(QStringLiteral("&Main menu"));
  menu_tick->setCheckable(true);
  menu_tick->setChecked(true);
  // The main menu cannot be hidden from here; triggering the item re-checks it and shows the menu
  // bar again.
  connect(menu_tick, &QAction::triggered, this, [menu_tick, this] {
    menu_tick->setChecked(true);
    menuBar()->show();
  });
  // The panels' own view actions keep the ticks right when a panel is closed by its own button.
  for (auto [caption, action] :
       {std::pair<const char*, QAction*>{"&Toolbar", tools_->toggleViewAction()},
        {"&Application List", apps_dock_->toggleViewAction()},
        {"S&tatus", status_dock_->toggleViewAction()}}) {
    // The view actions are renamed, not replaced, so they keep toggling their own toolbar or dock.
    action->setText(QString::fromLatin1(caption));
    bars->addAction(action);
  }
  QMenu* window = menuBar()->addMenu(QStringLiteral("&Window"));
  window->addAction(QStringLiteral("&Tile"), mdi_, &QMdiArea::tileSubWindows);
  window->addAction(QStringLiteral("&Cascade"), mdi_, &QMdiArea::cascadeSubWindows);
  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  command(help, "Help &Index", "Help", "Help", [this] {
    if (parts_.open_help) parts_.open_help();
  });
  command(help, "Kavu on the &Web", "Kavu Website", "Kavu on the web", [this] {
    if (parts_.open_web) parts_.open_web();
  });
  help->addAction(QStringLiteral("&Version Information"), this, [this] { TBItem30Click(); });
  help->addAction(QStringLiteral("&About Kavu"), this, [this] { TBItem11Click(); });
}

template <typename Window>
Window* MainWindow::AddChild(Window* window) {
  QMdiSubWindow* sub = mdi_->addSubWindow(window);
  // The sub-window frees itself and its child when closed, so callers must not keep the returned
  // pointer past that.
  sub->setAttribute(Qt::WA_DeleteOnClose);
  sub->move(10, 10);
  connect(window, &Window::CloseRequested, sub, &QWidget::close);
  sub->show();
  return window;
}

void MainWindow::TBItem30Click(bool modal) {
  VersionPlaces places;
  places.program_folder = parts_.program_folder;
  if (parts_.machine != nullptr) {
    places.system_folder = parts_.machine->SystemDirectory();
    // The init-capture copies the Machine, so the lambda does not depend on parts_.machine
    // outliving the versions window. Each call opens a ServiceManager and returns the service's
    // image path, or an empty path when there is no config.
    places.service_program = [machine = *parts_.machine](const std::string& service) {
      platform::ServiceManager services(machine);
      std::optional<platform::ServiceConfig> config = services.Config(service);
      return config ? std::filesystem::path(config->image_path) : std::filesystem::path();
    };
  }
  auto* versions = new VersionsWindow(places, this);
  versions->setAttribute(Qt::WA_DeleteOnClose);
  versions->setObjectName(QStringLiteral("Form8"));
  if (modal) {
    // exec blocks until the dialog closes; WA_DeleteOnClose then frees it in both modes.
    versions->exec();
  } else {
    versions->show();
  }
}

void MainWindow::TBItem11Click(bool modal) {
  auto* about = new AboutBox(this);
  about->setAttribute(Qt::WA_DeleteOnClose);
  about->setObjectName(QStringLiteral("Form6"));
  if (modal) {
    about->exec();
  } else {
    about->show();
  }
}

DefaultsWindow* MainWindow::TBItem22Click() { return AddChild(new DefaultsWindow(console_)); }

ServerConfigWindow* MainWindow::TBItem25Click() {
  // The server window needs the registry, so without one nothing opens and the caller gets null.
  if (!parts_.registry) return nullptr;
  return AddChild(new ServerConfigWindow(console_, *parts_.registry, parts_.machine));
}

// Finds a toolbar action by the object name set in BuildMenus, not by its visible text; returns
// null when no action matches.
QAction* MainWindow::tool_button(const QString& caption) const {
  for (QAction* action : tools_->actions()) {
    if (action->objectName() == caption) return action;
  }
  return nullptr;
}

void MainWindow::LoadApplicationList() {
  // The console reloads its lines first; the loop then takes description, icon and reference for
  // each index from that same list.
  console_.LoadApplicationList();
  // Painting is paused while the list is cleared and refilled, so it does not redraw once per row.
  list_->setUpdatesEnabled(false);
  list_->clear();
  for (size_t i = 0; i < console_.application_lines().size(); ++i) {
    auto* item = new QListWidgetItem(QIcon(IconFromHex(console_.IconHexAt(i), 16)),
                                     Q(console_.DescriptionAt(i)), list_);
    // The application's reference is kept on the row under Qt::UserRole.
    item->setData(Qt::UserRole, Q(console_.ReferenceAt(i)));
  }
  list_->setUpdatesEnabled(true);
}

void MainWindow::Timer1Timer() {
  // The timer is stopped during the poll and restarted afterwards, so each interval is counted
  // from the end of the previous poll.
  timer_->stop();
  for (int i = 0; i < 3; ++i) {
    service_images_[i] = console_.ServiceState(kStatusServices[i]);
    service_labels_[i]->setPixmap(ServicePixmap(service_images_[i]));
  }
  panels_[2]->setText(Q(console_.ConfigVersionText()));
  timer_->start();
}

EditorWindow* MainWindow::AddEditor(std::unique_ptr<ApplicationEditor> editor,
                                    const QString& caption) {
  auto* window = new EditorWindow(std::move(editor));
  window->setWindowTitle(caption);
  // Each editor gets a picker that opens a modal IconPickerWindow on the shared file chooser;
  // cancel gives nullopt.
  window->SetIconPicker([this](QWidget* parent) -> std::optional<std::string> {
    IconPickerWindow picker(parts_.choose_icon_file, parent);
    if (picker.exec() != QDialog::Accepted) return std::nullopt;
    return picker.result_icon();
  });
  // Every apply that wrote reloads the list here; a refused one leaves it as it was.
  connect(window, &EditorWindow::Applied, this, [this] { LoadApplicationList(); });
  // Refresh runs before the window is shown, so it opens with its fields already filled.
  window->Refresh();
  return AddChild(window);
}

EditorWindow* MainWindow::TBItem21Click() {
  auto editor = std::make_unique<ApplicationEditor>(console_, parts_.icon_from_file);
  // An empty string reaches NewApplication both when no chooser is set and when the dialog is
  // cancelled.
  const std::string chosen = parts_.choose_program ? parts_.choose_program(this) : "";
  // If NewApplication refuses, the unique_ptr frees the editor and no window opens.
  if (!editor->NewApplication(chosen)) return nullptr;
  return AddEditor(std::move(editor), QStringLiteral("Published Application Specification"));
}

EditorWindow* MainWindow::ListBox1DblClick() {
  const int row = list_->currentRow();
  // Any row index outside the console's current lines, including -1 for no selection, opens
  // nothing.
  if (row < 0 || static_cast<size_t>(row) >= console_.application_lines().size()) return nullptr;
  const std::string line = console_.application_lines()[row];
  auto editor = std::make_unique<ApplicationEditor>(console_, parts_.icon_from_file);
  // The editor loads the application's files before showing it. Apply starts disabled, and the
  // row's description becomes both the editor title and the window caption.
  editor->LoadApplicationFiles(line);
  editor->ShowApplication(line, false);
  editor->set_apply_enabled(false);
  editor->set_title(console_.DescriptionAt(row));
  const QString description = Q(console_.DescriptionAt(row));
  EditorWindow* window = AddEditor(std::move(editor), description);
  return window;
}

void MainWindow::TBItem19Click() {
  const int row = list_->currentRow();
  if (row < 0) return;
  // The list is reloaded only after a successful delete, so row numbers stay matched to the
  // console's lines.
  if (console_.DeleteApplication(static_cast<size_t>(row))) LoadApplicationList();
}

}  // namespace kavu::pellow
