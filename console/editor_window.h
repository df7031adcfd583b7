#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "console/application_editor.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QToolButton;

namespace kavu::pellow {

// "Published Application Specification": the form over one ApplicationEditor.
class EditorWindow : public QWidget {
  Q_OBJECT

 public:
  EditorWindow(std::unique_ptr<ApplicationEditor> editor, QWidget* parent = nullptr);

  ApplicationEditor& editor() { return *editor_; }
  // Shows the presenter's state in the controls.
  void Refresh();

  QPushButton* apply_button() const { return apply_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }
  QLineEdit* description_field() const { return description_; }
  QListWidget* server_list() const { return servers_; }
  QLineEdit* command_field() const { return command_; }
  QLineEdit* directory_field() const { return directory_; }
  QToolButton* icon_button() const { return icon_; }

  // Runs the icon picker; the icon text chosen, nullopt when it was cancelled.
  using IconPick = std::function<std::optional<std::string>(QWidget* parent)>;
  void SetIconPicker(IconPick pick) { pick_icon_ = std::move(pick); }

 signals:
  void CloseRequested();
  // The editor wrote the application's files (or had nothing to write and closes).
  void Applied();

 private:
  void Build();

  std::unique_ptr<ApplicationEditor> editor_;
  QTabWidget* pages_ = nullptr;
  QLabel* title_ = nullptr;
  QToolButton* icon_ = nullptr;
  IconPick pick_icon_;
  QLineEdit* reference_ = nullptr;
  QLineEdit* description_ = nullptr;
  QComboBox* group_ = nullptr;
  QCheckBox* tls_ = nullptr;
  QLineEdit* relay_ = nullptr;
  QListWidget* servers_ = nullptr;
  QLineEdit* command_ = nullptr;
  QLineEdit* directory_ = nullptr;
  QSpinBox* max_ = nullptr;
  std::array<QCheckBox*, 5> balancing_{};
  QListWidget* extensions_ = nullptr;
  QLineEdit* extension_ = nullptr;
  std::array<QRadioButton*, 5> modes_{};
  std::array<QCheckBox*, 3> devices_{};
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* apply_ = nullptr;
  bool refreshing_ = false;
};

}  // namespace kavu::pellow
