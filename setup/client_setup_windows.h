#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "setup/client_setup.h"
#include "setup/relay_check.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kavu::setup {

// "SingleSignOn": the choice of the sign-on method; its result is the method's number.
class SignOnDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SignOnDialog(QWidget* parent = nullptr);
  QRadioButton* method(SignOnMethod m) const { return methods_[static_cast<int>(m) - 1]; }
  QPushButton* ok() const { return ok_; }
  SignOnMethod chosen() const;

  void reject() override {}

 private:
  QRadioButton* methods_[3] = {};
  QPushButton* ok_ = nullptr;
};

// "VPN Relay": checks a relay address and shared secret; it closes only after a good check.
class RelayDialog : public QDialog {
  Q_OBJECT

 public:
  using MessageBox = std::function<void(bool error, const std::string& text)>;
  RelayDialog(RelayForm& form, MessageBox show, QWidget* parent = nullptr);

  QLineEdit* address() const { return address_; }
  QLineEdit* secret() const { return secret_; }
  QLineEdit* port() const { return port_; }
  QCheckBox* advanced() const { return advanced_; }
  QPushButton* ok() const { return ok_; }

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  RelayForm& form_;
  MessageBox show_;
  QLineEdit* address_ = nullptr;
  QLineEdit* secret_ = nullptr;
  QLabel* port_label_ = nullptr;
  QLineEdit* port_ = nullptr;
  QCheckBox* advanced_ = nullptr;
  QPushButton* ok_ = nullptr;
};

}  // namespace kavu::setup
