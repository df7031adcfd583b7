#pragma once

#include <QDialog>
#include <chrono>

#include "client/configuration_window.h"
#include "client/find_host.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kavu::client {

// "Find Kavu Host": asks one host for the farm's server list. Accepted once the list is saved.
class FindHostWindow : public QDialog {
  Q_OBJECT

 public:
  FindHostWindow(FindHost& find_host, ShowMessage show_message, QWidget* parent = nullptr);
  // `pause` is the wait before the host is asked (500 ms).
  void Check(std::chrono::milliseconds pause = std::chrono::milliseconds(500));
  QLineEdit* host() const { return host_; }

 private:
  FindHost& find_host_;
  ShowMessage show_message_;
  QLineEdit* host_ = nullptr;
  QLabel* label_ = nullptr;
  QPushButton* check_ = nullptr;
};

}  // namespace kavu::client
