#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>

#include "console/application_editor.h"
#include "console/publisher_console.h"
#include "platform/registry/registry.h"

class QAction;
class QLabel;
class QListWidget;
class QMdiArea;
class QTimer;
class QToolBar;
class QDockWidget;

namespace kavu::pellow {

class DefaultsWindow;
class EditorWindow;
class ServerConfigWindow;

// What the main window is built from.
struct MainWindowParts {
  ConsoleSetup setup;
  bool windows_xp = false;
  std::string domain_name;
  std::string domain_controller;    // status panel 3
  std::vector<std::string> groups;  // offered in the editor; "Everyone" alone when empty
  // Asks for a program file; empty when cancelled.
  std::function<std::string(QWidget* parent)> choose_program;
  ApplicationEditor::IconReader icon_from_file;
  // The icon picker's file dialog; empty when cancelled.
  std::function<std::string(QWidget* parent)> choose_icon_file;
  platform::Registry* registry = nullptr;      // LocalParams of this server
  const platform::Machine* machine = nullptr;  // for the farm key; none: not offered
  std::filesystem::path program_folder;        // where the versions window looks
  // Start the help viewer and open the web site; a failure is not reported.
  std::function<void()> open_help;
  std::function<void()> open_web;
};

// "Kavu Configuration": the published applications, the service state and the version.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kStatusTimerMs = 1000;
  // HKCU: where the window's position is kept ("Left", "Top").
  static constexpr const char* kPlacementKey = "SOFTWARE\\Brennholt\\Kavu\\Pellow\\Placement";

  explicit MainWindow(MainWindowParts parts);
  ~MainWindow() override;

  PublisherConsole& console() { return console_; }
  QListWidget* app_list() const { return list_; }
  QLabel* panel(int index) const { return panels_[index]; }
  QAction* tool_button(const QString& caption) const;
  QMdiArea* mdi() const { return mdi_; }
  ServiceImage service_image(int row) const { return service_images_[row]; }

  void LoadApplicationList();
  void Timer1Timer();
  EditorWindow* TBItem21Click();  // new application
  EditorWindow* ListBox1DblClick();
  void TBItem19Click();  // delete
  DefaultsWindow* TBItem22Click();
  // The versions window and the About box, modal unless `modal` is false (for tests).
  void TBItem30Click(bool modal = true);
  void TBItem11Click(bool modal = true);
  ServerConfigWindow* TBItem25Click();

  // The icon of an APPS.VLX icon field, the console's own icon when it cannot be decoded.
  static QPixmap IconFromHex(const std::string& hex, int size);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildMenus();
  void RestorePosition();
  void SavePosition();
  EditorWindow* AddEditor(std::unique_ptr<ApplicationEditor> editor, const QString& caption);
  // Shows `window` as a child that frees itself when it asks to close.
  template <typename Window>
  Window* AddChild(Window* window);

  MainWindowParts parts_;
  PublisherConsole console_;
  QMdiArea* mdi_ = nullptr;
  QListWidget* list_ = nullptr;
  QDockWidget* apps_dock_ = nullptr;
  QDockWidget* status_dock_ = nullptr;
  QToolBar* tools_ = nullptr;
  std::array<QLabel*, 4> panels_{};
  std::array<QLabel*, 3> service_labels_{};
  std::array<ServiceImage, 3> service_images_{};
  QTimer* timer_ = nullptr;
};

}  // namespace kavu::pellow
