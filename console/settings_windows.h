/*
 * Declares the two settings windows. Each owns its model object by value, built from the console,
 * and exposes its widgets through accessors so callers and tests can drive them.
 */
#pragma once

#include <QWidget>
#include <array>
#include <memory>

#include "console/server_settings.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace kavu::pellow {

// "Default Settings" over DefaultSettings.
class DefaultsWindow : public QWidget {
  Q_OBJECT

 public:
  explicit DefaultsWindow(PublisherConsole& console, QWidget* parent = nullptr);
  DefaultSettings& settings() { return settings_; }
  // index must be 0 to 4, because std::array's [] does not check it.
  QCheckBox* box(int index) const { return boxes_[index]; }
  QPushButton* apply_button() const { return apply_; }
  QPushButton* ok_button() const { return ok_; }

 signals:
  void CloseRequested();

 private:
  // Built from the console in the constructor; the check boxes take their initial state from it.
  DefaultSettings settings_;
  std::array<QCheckBox*, 5> boxes_{};
  QPushButton* apply_ = nullptr;
  QPushButton* ok_ = nullptr;
};

// "Server Configuration" over ServerConfiguration.
class ServerConfigWindow : public QWidget {
  Q_OBJECT

 public:
  // With `machine`, the window offers the farm key to the administrator.
  ServerConfigWindow(PublisherConsole& console, platform::Registry& registry,
                     const platform::Machine* machine = nullptr, QWidget* parent = nullptr);
  ServerConfiguration& config() { return config_; }
  QTableWidget* grid() const { return grid_; }
  QPushButton* apply_button() const { return apply_; }
  // The relay settings: 0 the certificates' name, 1 the TLS port, 2 the RDP port.
  QLineEdit* field(int index) const { return fields_[index]; }
  QPushButton* show_key_button() const { return show_key_; }
  QLineEdit* farm_key() const { return farm_key_; }
  void Refresh();

 signals:
  void CloseRequested();

 private:
  // Holds the server list, the alternate names and the relay fields that Refresh copies into the
  // widgets.
  ServerConfiguration config_;
  QTableWidget* grid_ = nullptr;
  std::array<QLineEdit*, 3> fields_{};
  QPushButton* apply_ = nullptr;
  // This button and farm_key_ stay null when the window is built without a machine.
  QPushButton* show_key_ = nullptr;
  QLineEdit* farm_key_ = nullptr;
  // True while Refresh rebuilds the grid, so the grid's own item changes are not sent to the
  // model.
  bool refreshing_ = false;
};

}  // namespace kavu::pellow
