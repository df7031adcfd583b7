#pragma once

#include <QDialog>
#include <functional>

#include "client/application_folder.h"
#include "client/client_log.h"
#include "client/client_settings.h"
#include "client/launch/interactive_settings.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;

namespace kavu::client {

// Shows a message box; tests take the text instead.
using ShowMessage = std::function<void(QWidget* parent, MessageKind, const QString& text)>;
void ShowMessageBox(QWidget* parent, MessageKind kind, const QString& text);

struct ConfigurationParts {
  platform::Registry* registry = nullptr;
  const platform::Machine* machine = nullptr;
  const ClientLog* log = nullptr;
  bool admin_tabs = false;     // started with "/CONFIG"
  bool administrator = false;  // IsAdministrator of the calling user
  ShowMessage show_message = ShowMessageBox;
  // "&Connect" after its checks passed; "&Help".
  std::function<void(QWidget* window)> connect;
  std::function<void()> help;
};

// "Kavu Seamless RDP Client": the configuration window, its pages and their save.
class ConfigurationWindow : public QDialog {
  Q_OBJECT

 public:
  explicit ConfigurationWindow(ConfigurationParts parts, QWidget* parent = nullptr);

  QTabWidget* pages() const { return pages_; }
  // The titles of the pages whose tabs show.
  QStringList VisiblePages() const;
  // "&Save settings" as all three buttons do it.
  void Save();
  void Connect();
  // The settings as the boxes hold them.
  ClientSettings Settings() const;
  // What "&Connect" connects with.
  InteractiveChoice Choice() const;

 protected:
  // Keeps the window's position for the user, however it closes.
  void done(int result) override;

 private:
  QWidget* GeneralPage();
  QWidget* DisplayPage();
  QWidget* ProgramsPage();
  QWidget* NetworkPage();
  QWidget* ResourcesPage();
  QWidget* AdminPage();
  QWidget* AboutPage();
  QPushButton* SaveButton();
  void Load();
  void RelayChanged();
  void ProxyChanged();
  void ProgramChanged();
  void SizeModeChanged();
  void RestorePosition();

  ConfigurationParts parts_;
  QTabWidget* pages_ = nullptr;
  RelayOption relay_;
  // The edit boxes, by the object names Edit1 .. Edit14 of the form.
  QLineEdit* computer_ = nullptr;           // Edit1
  QLineEdit* user_ = nullptr;               // Edit2
  QLineEdit* password_ = nullptr;           // Edit3
  QLineEdit* domain_ = nullptr;             // Edit4
  QLineEdit* command_line_ = nullptr;       // Edit5
  QLineEdit* working_directory_ = nullptr;  // Edit6
  QLineEdit* proxy_host_ = nullptr;         // Edit7
  QLineEdit* proxy_port_ = nullptr;         // Edit8
  QLineEdit* proxy_user_ = nullptr;         // Edit9
  QLineEdit* proxy_password_ = nullptr;     // Edit10
  QLineEdit* folder_name_ = nullptr;        // Edit11
  QLineEdit* relay_port_ = nullptr;         // Edit12
  QLineEdit* relay_address_ = nullptr;      // Edit13
  QLineEdit* relay_secret_ = nullptr;       // Edit14
  QCheckBox* relay_box_ = nullptr;
  QCheckBox* proxy_box_ = nullptr;
  QCheckBox* console_box_ = nullptr;
  QCheckBox* run_box_ = nullptr;
  QCheckBox* drives_ = nullptr;
  QCheckBox* printers_ = nullptr;
  QCheckBox* ports_ = nullptr;
  QRadioButton* seamless_ = nullptr;
  QRadioButton* fixed_ = nullptr;
  QRadioButton* custom_ = nullptr;
  QRadioButton* start_menu_ = nullptr;
  QRadioButton* programs_ = nullptr;
  QRadioButton* desktop_ = nullptr;
  QComboBox* sizes_ = nullptr;
  QComboBox* depth_ = nullptr;
  QSpinBox* width_ = nullptr;
  QSpinBox* height_ = nullptr;
  QList<QPushButton*> save_buttons_;
  QWidget* network_page_ = nullptr;
  QWidget* resources_page_ = nullptr;
  QWidget* admin_page_ = nullptr;
};

}  // namespace kavu::client
