#pragma once

#include <QDialog>
#include <QTimer>

#include "client/application_folder.h"
#include "client/configuration_window.h"
#include "client/farm_logon.h"
#include "client/find_host.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kavu::client {

// "Logon required": the farm logon before the folder is built. It ends with Accepted after a
// logon the farm took; Cancel rejects it (the program then ends).
class FarmLogonDialog : public QDialog {
  Q_OBJECT

 public:
  FarmLogonDialog(FarmLogon& logon, ApplicationFolder* folder, ShowMessage show_message,
                  QWidget* parent = nullptr);
  void Logon();
  QLineEdit* user() const { return user_; }
  QLineEdit* domain() const { return domain_; }
  QLineEdit* password() const { return password_; }
  QLabel* status() const { return status_; }
  QPushButton* logon_button() const { return logon_button_; }

 private:
  FarmLogon& logon_;
  ShowMessage show_message_;
  QLineEdit* user_ = nullptr;
  QLineEdit* domain_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* logon_button_ = nullptr;
};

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

// "Please wait...": shows the farm logon where it is needed, then builds the folder while a
// twelve-frame animation runs; it closes when the build ends.
class MakeFolderWindow : public QDialog {
  Q_OBJECT

 public:
  // `logon` null: no farm logon dialog. `build` runs the build for the logon account.
  MakeFolderWindow(std::function<bool()> logon, std::function<void()> build,
                   QWidget* parent = nullptr);
  int frame() const { return frame_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::function<bool()> logon_;
  std::function<void()> build_;
  QTimer start_timer_;
  QTimer frame_timer_;
  QLabel* picture_ = nullptr;
  int frame_ = 0;
  bool started_ = false;
};

}  // namespace kavu::client
