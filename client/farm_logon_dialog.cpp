/*
 * Builds the "Logon required" dialog and drives FarmLogon from its Logon button. The constructor
 * lays out the banner and the user, domain and password boxes, then empties the shortcut folder
 * and asks FarmLogon::Prepare for the names to fill in. With no servers defined, every box and the
 * button are disabled. Logon runs the blocking check, shows its status and any error box, and
 * accepts the dialog only when the logon is accepted.
 */
#include "client/farm_logon_dialog.h"

#include <QApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/form_support.h"
#include "platform/protect/data_protection.h"

namespace kavu::client {

FarmLogonDialog::FarmLogonDialog(FarmLogon& logon, ApplicationFolder* folder,
                                 ShowMessage show_message, QWidget* parent)
    : QDialog(parent), logon_(logon), show_message_(std::move(show_message)) {
  setObjectName(QStringLiteral("Form5"));
  setWindowTitle(QStringLiteral("Logon required"));
  // CustomizeWindowHint with only the title hint leaves no close button, so the dialog is left
  // through Logon or Cancel.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Banner(QStringLiteral("Logon")));
  auto* instruction =
      new QLabel(QStringLiteral("Please supply logon details for your Kavu server farm."));
  layout->addWidget(instruction);
  auto* form = new QFormLayout;
  user_ = new QLineEdit;
  domain_ = new QLineEdit;
  password_ = new QLineEdit;
  password_->setEchoMode(QLineEdit::Password);
  user_->setObjectName(QStringLiteral("Edit1"));
  domain_->setObjectName(QStringLiteral("Edit2"));
  password_->setObjectName(QStringLiteral("Edit3"));
  QList<QLabel*> labels;
  // The & in each label text gives an Alt shortcut that moves focus to the buddy box.
  for (auto [text, edit] : {std::pair{"&Username", user_}, std::pair{"&Domain", domain_},
                            std::pair{"&Password", password_}}) {
    auto* label = new QLabel(QString::fromUtf8(text));
    label->setBuddy(edit);
    labels << label;
    form->addRow(label, edit);
  }
  layout->addLayout(form);
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("Label5"));
  layout->addWidget(status_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  logon_button_ = new QPushButton(QStringLiteral("Logon"));
  logon_button_->setObjectName(QStringLiteral("Button1"));
  logon_button_->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  cancel->setObjectName(QStringLiteral("Button2"));
  buttons->addWidget(logon_button_);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(logon_button_, &QPushButton::clicked, this, &FarmLogonDialog::Logon);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  // As it opens: the last folder and associations go, and the cache of the last logon.
  if (folder != nullptr) folder->EmptyShortcutFolder();
  Account account = logon_.Prepare();
  user_->setText(FromUtf8(account.user));
  domain_->setText(FromUtf8(account.domain));
  if (!logon_.HasServers()) {
    for (QLabel* label : labels) label->setEnabled(false);
    for (QLineEdit* edit : {user_, domain_, password_}) edit->setEnabled(false);
    instruction->setText(FromUtf8(FarmLogon::kNoServers));
    logon_button_->setEnabled(false);
  }
  (user_->text().isEmpty() && domain_->text().isEmpty() ? user_ : password_)->setFocus();
}

void FarmLogonDialog::Logon() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The button is disabled and the status painted before the call, because FarmLogon::Logon blocks
  // the event loop until it returns.
  logon_button_->setEnabled(false);
  status_->setText(FromUtf8(FarmLogon::kWaiting));
  RepaintAndWait(this, std::chrono::milliseconds(100));
  std::string password = password_->text().toStdString();
  FarmLogon::Result r =
      logon_.Logon(user_->text().toStdString(), domain_->text().toStdString(), password);
  platform::WipeString(password);
  QApplication::restoreOverrideCursor();
  logon_button_->setEnabled(true);
  status_->setText(FromUtf8(r.status));
  // An error text is set only for relay failures, so only those raise an error box.
  if (!r.error.empty()) show_message_(this, MessageKind::kError, FromUtf8(r.error));
  if (r.outcome == FarmLogon::Outcome::kAccepted) {
    // The password box is cleared only on acceptance; after a refusal it keeps its text.
    password_->clear();
    accept();
  }
}

}  // namespace kavu::client
