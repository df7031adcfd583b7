#pragma once

#include <QDialog>
#include <functional>

#include "setup/farm_setup_wizard.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kavu::setup {

// "Firewall Warning": can be left only through "&Ok", after its box was ticked.
class FirewallDialog : public QDialog {
  Q_OBJECT

 public:
  explicit FirewallDialog(QWidget* parent = nullptr);
  QCheckBox* confirmed() const { return confirmed_; }
  QPushButton* ok() const { return ok_; }

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QCheckBox* confirmed_ = nullptr;
  QPushButton* ok_ = nullptr;
};

// "Kavu syncronisation setup": the wizard's one page.
class WizardWindow : public QDialog {
  Q_OBJECT

 public:
  // `confirm_firewall` shows the firewall dialog; the program passes one that runs it modally.
  WizardWindow(FarmSetupWizard& wizard, std::function<void(QWidget*)> confirm_firewall,
               QWidget* parent = nullptr);

  QCheckBox* join_box() const { return join_; }
  QLineEdit* server_name() const { return server_name_; }
  QLineEdit* farm_key() const { return farm_key_; }
  QPushButton* next() const { return next_; }
  bool finished() const { return finished_; }

  void reject() override;

 private:
  void Follow();

  FarmSetupWizard& wizard_;
  std::function<void(QWidget*)> confirm_firewall_;
  QCheckBox* join_ = nullptr;
  QLabel* name_label_ = nullptr;
  QLineEdit* server_name_ = nullptr;
  QLabel* key_label_ = nullptr;
  QLineEdit* farm_key_ = nullptr;
  QPushButton* next_ = nullptr;
  bool finished_ = false;
};

// Runs the firewall dialog modally over `parent`.
void ShowFirewallDialog(QWidget* parent);

}  // namespace kavu::setup
