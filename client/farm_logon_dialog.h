#pragma once

#include <QDialog>

#include "client/application_folder.h"
#include "client/configuration_window.h"
#include "client/farm_logon.h"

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

}  // namespace kavu::client
