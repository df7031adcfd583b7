/*
 * Builds the two Qt dialogs of the client set-up, each laid out by BuildOnePage as one tab above
 * an Ok button. The sign-on dialog ends with the chosen method's number as its exec() result. The
 * relay dialog edits a RelayForm it holds by reference. Each Ok copies the typed fields into the
 * form, runs the form's check and reports through the injected message callback. Escape and the
 * window's close are both gated on the form's may_close(), so the dialog leaves only after a
 * passing check.
 */
#include "setup/client_setup_windows.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "setup/one_page_dialog.h"

namespace kavu::setup {
namespace {

// Customize plus only the title hint gives a title bar without the standard system buttons.
constexpr Qt::WindowFlags kToolWindow = Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint;

// The label is created without a parent; the layout it is added to takes ownership.
QLabel* Wrapped(const char* text) {
  auto* label = new QLabel(QString::fromLatin1(text));
  label->setWordWrap(true);
  return label;
}

}  // namespace

SignOnDialog::SignOnDialog(QWidget* parent) : QDialog(parent, kToolWindow) {
  setWindowTitle(QStringLiteral("SingleSignOn"));
  OnePage built =
      BuildOnePage(this, QStringLiteral("Authentication Method"), QStringLiteral("&Ok"));
  QVBoxLayout* page_layout = built.page;
  ok_ = built.ok;
  page_layout->addWidget(
      Wrapped("The authentication method defines how your users logon to the Kavu servers.    "
              "Selecting one of the top two options will preauthenticate your users removing "
              "the need to logon for each application."));
  auto* group = new QGroupBox(QStringLiteral("  Method  "));
  auto* group_layout = new QVBoxLayout(group);
  const struct {
    const char* caption;
    const char* hint;
  } rows[] = {
      {"Gina integrated Single Sign On",
       "Caches user credentials from WIndows NT logon.  Must be in same domain as your Kavu "
       "servers"},
      {"Alternate Sign On",
       "Post logon prompts the user to logon to the Kavu servers.  Allows use of different "
       "credentials than NT logon"},
      {"No pre authentication",
       "Do not pre authenticate.  User will need to logon to each application"},
  };
  // All three buttons sit in one group box, so Qt keeps them mutually exclusive.
  for (int i = 0; i < 3; ++i) {
    methods_[i] = new QRadioButton(QString::fromLatin1(rows[i].caption));
    methods_[i]->setToolTip(QString::fromLatin1(rows[i].hint));
    group_layout->addWidget(methods_[i]);
  }
  // With the first button checked from the start, chosen() always finds a checked button.
  methods_[0]->setChecked(true);
  page_layout->addWidget(group);
  ok_->setDefault(true);
  // reject() is overridden to do nothing, so Ok is the only way out, and exec() returns the method
  // number 1 to 3.
  connect(ok_, &QPushButton::clicked, this, [this] { done(static_cast<int>(chosen())); });
}

// Button index i maps to method i + 1; for example, the second button yields 2. If no button is
// checked, it falls back to kSingleSignOn.
SignOnMethod SignOnDialog::chosen() const {
  for (int i = 0; i < 3; ++i) {
    if (methods_[i]->isChecked()) return static_cast<SignOnMethod>(i + 1);
  }
  return SignOnMethod::kSingleSignOn;
}

// `form` is held by reference and must outlive the dialog.
RelayDialog::RelayDialog(RelayForm& form, MessageBox show, QWidget* parent)
    : QDialog(parent, kToolWindow), form_(form), show_(std::move(show)) {
  setWindowTitle(QStringLiteral("VPN Relay"));
  OnePage built = BuildOnePage(this, QStringLiteral("VPN Information"), QStringLiteral("&Ok"));
  QVBoxLayout* page_layout = built.page;
  ok_ = built.ok;
  page_layout->addWidget(
      Wrapped("The VPN relay is the access point into your organisations Kavu installation.  "
              "Please provide the administrator supplied FQDN and optionally (if setup) the "
              "shared secret."));
  auto* fields = new QFormLayout;
  address_ = new QLineEdit(QString::fromStdString(form_.address));
  address_->setToolTip(QStringLiteral("This is the internet name your client will connect to"));
  fields->addRow(QStringLiteral("FQDN"), address_);
  secret_ = new QLineEdit(QString::fromStdString(form_.secret));
  secret_->setEchoMode(QLineEdit::Password);
  secret_->setToolTip(
      QStringLiteral("The shared secret (if setup) means only clients that know this "
                     "information can communicate with the VPN relay"));
  fields->addRow(QStringLiteral("Shared secret"), secret_);
  port_label_ = new QLabel(QStringLiteral("SSL port"));
  port_ = new QLineEdit(QString::fromStdString(form_.port));
  port_->setToolTip(
      QStringLiteral("This is the SSL port number the VPN relay is listening on (NOrmally you "
                     "don't need to change this)"));
  fields->addRow(port_label_, port_);
  // The port row stays hidden until Advanced is clicked.
  port_label_->hide();
  port_->hide();
  page_layout->addLayout(fields);
  advanced_ = new QCheckBox(QStringLiteral("Advanced"));
  page_layout->addWidget(advanced_);
  ok_->setDefault(true);

  // The checkbox hides itself, so the port fields, once shown, cannot be hidden again.
  connect(advanced_, &QCheckBox::clicked, this, [this] {
    advanced_->hide();
    port_label_->show();
    port_->show();
  });
  // The form holds the typed values even when the check fails. `show_` runs for both outcomes,
  // with its error flag set to !good, and only a good check accepts.
  connect(ok_, &QPushButton::clicked, this, [this] {
    form_.address = address_->text().toStdString();
    form_.secret = secret_->text().toStdString();
    form_.port = port_->text().toStdString();
    std::string message;
    bool good = form_.Check(&message);
    show_(!good, message);
    if (good) accept();
  });
}

// Escape closes the dialog only after a passing check.
void RelayDialog::reject() {
  if (form_.may_close()) QDialog::reject();
}

// Closing the window follows the same rule as Escape.
void RelayDialog::closeEvent(QCloseEvent* event) {
  if (form_.may_close()) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace kavu::setup
