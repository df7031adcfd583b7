/*
 * Sets up three small Qt dialogs of the client: the farm logon, the host finder and the wait
 * window. Each constructor lays out the widgets and hands the real work to an object held by
 * reference or to a callback. The dialog then turns the result into status text, a message through
 * show_message_, and accept or reject. Long calls run on the GUI thread, so RepaintAndWait draws
 * the window before each one. MakeFolderWindow's first show runs the logon callback and, if that
 * succeeds, starts a single-shot timer whose slot runs the build.
 */
#include "client/small_windows.h"

#include <QApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "platform/protect/data_protection.h"

namespace kavu::client {

namespace {

// Converts using the explicit length, so a string_view need not end in a NUL.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* Banner(const QString& text) {
  auto* banner = new QLabel(text);
  banner->setWordWrap(true);
  banner->setAutoFillBackground(true);
  banner->setStyleSheet(QStringLiteral("background: white; padding: 8px;"));
  return banner;
}

// Lets the window repaint before a wait that blocks it.
void RepaintAndWait(QWidget* window, std::chrono::milliseconds pause) {
  // repaint draws the window at once and processEvents handles pending events. The sleep then
  // blocks the GUI thread for the whole pause; a zero or negative pause skips it.
  window->repaint();
  QCoreApplication::processEvents();
  if (pause.count() > 0) QThread::msleep(static_cast<unsigned long>(pause.count()));
}

}  // namespace

FarmLogonDialog::FarmLogonDialog(FarmLogon& logon, ApplicationFolder* folder,
                                 ShowMessage show_message, QWidget* parent)
    : QDialog(parent), logon_(logon), show_message_(std::move(show_message)) {
  setObjectName(QStringLiteral("Form5"));
  setWindowTitle(QStringLiteral("Logon required"));
  // Without the close and system-menu hints the title bar has no close button, so Cancel is the
  // way out of the dialog.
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
  // The '&' marks a mnemonic, and setBuddy makes Alt plus that letter focus the matching field.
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
  user_->setText(Q(account.user));
  domain_->setText(Q(account.domain));
  // With no servers, every label, field and the Logon button are disabled and the instruction text
  // is replaced; Cancel stays enabled.
  if (!logon_.HasServers()) {
    for (QLabel* label : labels) label->setEnabled(false);
    for (QLineEdit* edit : {user_, domain_, password_}) edit->setEnabled(false);
    instruction->setText(Q(FarmLogon::kNoServers));
    logon_button_->setEnabled(false);
  }
  (user_->text().isEmpty() && domain_->text().isEmpty() ? user_ : password_)->setFocus();
}

// Runs the farm logon on the GUI thread. The wait cursor and disabled button come first, then a
// 100 ms repaint pause, so the waiting status is drawn before the blocking call.
void FarmLogonDialog::Logon() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  logon_button_->setEnabled(false);
  status_->setText(Q(FarmLogon::kWaiting));
  RepaintAndWait(this, std::chrono::milliseconds(100));
  // The password is copied into a std::string, which WipeString clears after the call. The field's
  // own text is cleared only when the logon is accepted.
  std::string password = password_->text().toStdString();
  FarmLogon::Result r =
      logon_.Logon(user_->text().toStdString(), domain_->text().toStdString(), password);
  platform::WipeString(password);
  // The cursor and button are restored before any error box, so the message does not appear under
  // the wait cursor and a failed logon can be retried.
  QApplication::restoreOverrideCursor();
  logon_button_->setEnabled(true);
  status_->setText(Q(r.status));
  if (!r.error.empty()) show_message_(this, MessageKind::kError, Q(r.error));
  // Any other outcome keeps the dialog open and shows the returned status.
  if (r.outcome == FarmLogon::Outcome::kAccepted) {
    password_->clear();
    accept();
  }
}

FindHostWindow::FindHostWindow(FindHost& find_host, ShowMessage show_message, QWidget* parent)
    : QDialog(parent), find_host_(find_host), show_message_(std::move(show_message)) {
  setObjectName(QStringLiteral("findhost"));
  setWindowTitle(Q(FindHost::kCaption));
  // Unlike the logon dialog, this one keeps the system menu, minimise and close buttons.
  setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Banner(QStringLiteral(
      "Please enter the name of address of a valid Kavu host.  This will be used to obtain it's "
      "server list in order to allow this client to function correctly.")));
  auto* row = new QHBoxLayout;
  label_ = new QLabel(QStringLiteral("Kavu host"));
  host_ = new QLineEdit(Q(find_host_.InitialHost()));
  host_->setObjectName(QStringLiteral("Edit1"));
  label_->setBuddy(host_);
  row->addWidget(label_);
  row->addWidget(host_);
  layout->addLayout(row);
  check_ = new QPushButton(QStringLiteral("&Check"));
  check_->setDefault(true);
  layout->addWidget(check_, 0, Qt::AlignRight);
  // A lambda is used so Check runs with its default 500 ms pause; the clicked signal's bool
  // argument cannot fill the chrono parameter.
  connect(check_, &QPushButton::clicked, this, [this] { Check(); });
}

void FindHostWindow::Check(std::chrono::milliseconds pause) {
  // The button, field and label are disabled during the check, so no second check can start while
  // the GUI thread is blocked.
  for (QWidget* w : std::initializer_list<QWidget*>{check_, host_, label_}) w->setEnabled(false);
  RepaintAndWait(this, pause);
  FindHost::Result r = find_host_.Check(host_->text().toStdString());
  // The field then shows the text FindHost returns in place of what the user typed.
  host_->setText(Q(r.shown));
  for (QWidget* w : std::initializer_list<QWidget*>{check_, host_, label_}) w->setEnabled(true);
  // Only kSaved closes the dialog. The two warnings and the save error leave it open so another
  // host can be tried.
  switch (r.outcome) {
    case FindHost::Outcome::kEmpty:
      show_message_(this, MessageKind::kWarning, Q(FindHost::kEmptyWarning));
      break;
    case FindHost::Outcome::kNotAServer:
      show_message_(this, MessageKind::kWarning, Q(FindHost::kNotAServerWarning));
      break;
    case FindHost::Outcome::kSaveFailed:
      show_message_(this, MessageKind::kError, Q(r.message));
      break;
    case FindHost::Outcome::kSaved:
      show_message_(this, MessageKind::kInformation, Q(FindHost::kDone));
      accept();
      break;
  }
}

MakeFolderWindow::MakeFolderWindow(std::function<bool()> logon, std::function<void()> build,
                                   QWidget* parent)
    : QDialog(parent), logon_(std::move(logon)), build_(std::move(build)) {
  setObjectName(QStringLiteral("MakeFolder"));
  setWindowTitle(QStringLiteral("Please wait..."));
  setWindowFlags(Qt::Tool);
  setStyleSheet(QStringLiteral("background: white;"));
  auto* layout = new QVBoxLayout(this);
  picture_ = new QLabel;
  picture_->setFixedSize(64, 64);
  layout->addWidget(picture_, 0, Qt::AlignCenter);
  auto* panel = new QLabel(QStringLiteral("Loading application list"));
  panel->setObjectName(QStringLiteral("Panel1"));
  layout->addWidget(panel, 0, Qt::AlignCenter);
  // start_timer_ fires once, 500 ms after showEvent starts it. frame_timer_ advances the animation
  // every 250 ms while it runs.
  start_timer_.setSingleShot(true);
  start_timer_.setInterval(500);
  frame_timer_.setInterval(250);
  connect(&frame_timer_, &QTimer::timeout, this, [this] {
    // Twelve frames of a turning arc; the caption shows the frame's number.
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::white);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0, 90, 160), 6));
    // Qt arc angles are in 1/16 degree. Each frame starts the 90° arc 30° further clockwise, so
    // frame 3 starts at -90° (-1440), and twelve frames make a full turn.
    painter.drawArc(8, 8, 48, 48, -frame_ * 30 * 16, 90 * 16);
    painter.end();
    picture_->setPixmap(pixmap);
    setWindowTitle(QString::number(frame_));
    frame_ = (frame_ + 1) % 12;
  });
  // The build runs synchronously inside this slot, so frame_timer_'s timeouts are handled only if
  // build_ lets the event loop run. The dialog is accepted whatever the build did.
  connect(&start_timer_, &QTimer::timeout, this, [this] {
    frame_timer_.start();
    if (build_) build_();
    frame_timer_.stop();
    accept();
  });
}

void MakeFolderWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // showEvent fires on every show, for example after a minimise; started_ makes the logon and the
  // build happen only once.
  if (started_) return;
  started_ = true;
  // The farm logon first where it is needed; its Cancel ends the program.
  if (logon_ && !logon_()) {
    // The reject is queued so it runs from the event loop after showEvent returns, not in the
    // middle of showing the window.
    QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
    return;
  }
  // The 250 ms repaint pause draws the window before the start timer adds its own 500 ms and the
  // build begins.
  RepaintAndWait(this, std::chrono::milliseconds(250));
  start_timer_.start();
}

}  // namespace kavu::client
