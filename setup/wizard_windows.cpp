/*
 * Builds two fixed one-page dialogs: the firewall warning and the wizard's main window. The main
 * window keeps no join state of its own. It passes every tick and edit straight to the
 * FarmSetupWizard it wraps. On Next it hands the wizard a callback that shows the firewall
 * confirmation, and it accepts only when the wizard reports it finished. Both dialogs override
 * reject to do nothing, so Escape cannot end them. The firewall dialog also ignores close events
 * until its box is ticked and it has been accepted.
 */
#include "setup/wizard_windows.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "setup/one_page_dialog.h"

namespace kavu::setup {
namespace {

// A fixed single border without title-bar buttons.
constexpr Qt::WindowFlags kFixedDialog =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint;

}  // namespace

// The dialog can only be left by a ticked box followed by Ok; every other way out is blocked by
// reject and closeEvent below.
FirewallDialog::FirewallDialog(QWidget* parent) : QDialog(parent, kFixedDialog) {
  setWindowTitle(QStringLiteral("Firewall Warning"));
  // BuildOnePage supplies the page layout that every label below is added to, and the button used
  // as Ok.
  OnePage built = BuildOnePage(this, QStringLiteral("Firewall"), QStringLiteral("&Ok"));
  QVBoxLayout* page_layout = built.page;
  ok_ = built.ok;
  auto* caution = new QLabel(QStringLiteral("Caution"));
  QFont bold = caution->font();
  bold.setBold(true);
  caution->setFont(bold);
  page_layout->addWidget(caution);
  for (const char* text :
       {"If you have a firewall installed on this machine then you",
        "MUST ensure that you allow access to this machine on", "the following TCP/IP ports"}) {
    page_layout->addWidget(new QLabel(QString::fromLatin1(text)));
  }
  auto* ports = new QGridLayout;
  ports->addWidget(new QLabel(QStringLiteral("3389 (TCP) ")), 0, 0);
  ports->addWidget(new QLabel(QStringLiteral("Microsoft RDP Port")), 0, 1);
  ports->addWidget(new QLabel(QStringLiteral("30000 (TCP)")), 1, 0);
  ports->addWidget(new QLabel(QStringLiteral("Kavu inter-server and client communications")), 1, 1);
  page_layout->addLayout(ports);
  for (const char* text :
       {"You should ensure these ports are acessible BEFORE you", "continue on from this page."}) {
    page_layout->addWidget(new QLabel(QString::fromLatin1(text)));
  }
  confirmed_ = new QCheckBox(QStringLiteral("I have ensured these ports are accessible."));
  page_layout->addWidget(confirmed_);
  // Ok starts disabled; the toggled connection then keeps its enabled state equal to the box in
  // both directions.
  ok_->setEnabled(false);
  connect(confirmed_, &QCheckBox::toggled, ok_, &QPushButton::setEnabled);
  // The handler checks the box again rather than trusting the button state, so accept is reached
  // only while the box is ticked.
  connect(ok_, &QPushButton::clicked, this, [this] {
    if (confirmed_->isChecked()) accept();
  });
}

// Escape and the window system's close both end here; neither leaves before the box is ticked.
void FirewallDialog::reject() {}

void FirewallDialog::closeEvent(QCloseEvent* event) {
  // Both conditions must hold. A close after a ticked Ok goes through; any other close, including
  // one before the box is ticked, is ignored and the dialog stays.
  if (confirmed_->isChecked() && result() == QDialog::Accepted) {
    event->accept();
  } else {
    event->ignore();
  }
}

// exec returns only once the dialog accepts, since reject does nothing, so the caller never
// continues past an unconfirmed warning.
void ShowFirewallDialog(QWidget* parent) {
  FirewallDialog dialog(parent);
  dialog.exec();
}

// confirm_firewall receives this window as its parent when the wizard calls it during Next, so any
// dialog it opens sits over the wizard.
WizardWindow::WizardWindow(FarmSetupWizard& wizard, std::function<void(QWidget*)> confirm_firewall,
                           QWidget* parent)
    : QDialog(parent, kFixedDialog),
      wizard_(wizard),
      confirm_firewall_(std::move(confirm_firewall)) {
  setWindowTitle(QStringLiteral("Kavu syncronisation setup"));
  OnePage built = BuildOnePage(this, QStringLiteral("Sync Setup"), QStringLiteral("&Next"));
  QVBoxLayout* page_layout = built.page;
  next_ = built.ok;
  for (const char* text : {"If this is the first Kavu server you have installed or you simply",
                           "want this to be a stand alone server then click next to continue .",
                           "Adding this server to an existing installation will automatically",
                           "copy settings from the  other Kavu machines on your", "network."}) {
    page_layout->addWidget(new QLabel(QString::fromLatin1(text)));
  }
  join_ = new QCheckBox(QStringLiteral("or Tick this box to add to an existing Kavu installation"));
  page_layout->addWidget(join_);
  name_label_ = new QLabel(QStringLiteral("Enter the remote Kavu server name here & click next"));
  page_layout->addWidget(name_label_);
  server_name_ = new QLineEdit;
  page_layout->addWidget(server_name_);
  key_label_ = new QLabel(QStringLiteral("Farm key (from the Server Configuration window)"));
  page_layout->addWidget(key_label_);
  farm_key_ = new QLineEdit;
  farm_key_->setEchoMode(QLineEdit::Password);
  page_layout->addWidget(farm_key_);
  next_->setDefault(true);

  // The box is set from the wizard before the toggled connection exists, so this first state is
  // not sent back through SetJoin. Follow then matches the fields to it.
  join_->setChecked(wizard_.join());
  Follow();
  connect(join_, &QCheckBox::toggled, this, [this](bool on) {
    wizard_.SetJoin(on);
    Follow();
  });
  // Each edit is forwarded at once, so the wizard already holds the current name and key text when
  // Next runs.
  connect(server_name_, &QLineEdit::textChanged, this,
          [this](const QString& text) { wizard_.SetServerName(text.toStdString()); });
  connect(farm_key_, &QLineEdit::textChanged, this,
          [this](const QString& text) { wizard_.SetFarmKeyText(text.toStdString()); });
  connect(next_, &QPushButton::clicked, this, [this] {
    // On any outcome other than kFinished the window stays open with the user's entries kept, so
    // they can correct them and press Next again.
    if (wizard_.Next([this] { confirm_firewall_(this); }) == FarmSetupWizard::Outcome::kFinished) {
      finished_ = true;
      accept();
    }
  });
}

// The window has no close button; Escape does not end the set-up either.
void WizardWindow::reject() {}

// Enables or disables both labels and both fields together, going by the wizard's name_enabled
// rather than by the box directly.
void WizardWindow::Follow() {
  const bool on = wizard_.name_enabled();
  for (QWidget* w :
       std::initializer_list<QWidget*>{name_label_, server_name_, key_label_, farm_key_}) {
    w->setEnabled(on);
  }
}

}  // namespace kavu::setup
