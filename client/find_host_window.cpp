/*
 * Shows the "Find Kavu Host" dialog, with a host box prefilled from FindHost::InitialHost and a
 * Check button. Check disables the controls, lets the window repaint and wait, and hands the
 * entered text to FindHost::Check. It then puts the result's text in the box and shows the
 * matching message. Only a saved list accepts the dialog.
 */
#include "client/find_host_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/form_support.h"

namespace kavu::client {

FindHostWindow::FindHostWindow(FindHost& find_host, ShowMessage show_message, QWidget* parent)
    : QDialog(parent), find_host_(find_host), show_message_(std::move(show_message)) {
  setObjectName(QStringLiteral("findhost"));
  setWindowTitle(FromUtf8(FindHost::kCaption));
  setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Banner(QStringLiteral(
      "Please enter the name of address of a valid Kavu host.  This will be used to obtain it's "
      "server list in order to allow this client to function correctly.")));
  auto* row = new QHBoxLayout;
  label_ = new QLabel(QStringLiteral("Kavu host"));
  host_ = new QLineEdit(FromUtf8(find_host_.InitialHost()));
  host_->setObjectName(QStringLiteral("Edit1"));
  label_->setBuddy(host_);
  row->addWidget(label_);
  row->addWidget(host_);
  layout->addLayout(row);
  check_ = new QPushButton(QStringLiteral("&Check"));
  check_->setDefault(true);
  layout->addWidget(check_, 0, Qt::AlignRight);
  // A click calls Check with its default 500 ms pause.
  connect(check_, &QPushButton::clicked, this, [this] { Check(); });
}

void FindHostWindow::Check(std::chrono::milliseconds pause) {
  // The controls stay disabled through the pause and the blocking request, so a second check
  // cannot start while one runs.
  for (QWidget* w : std::initializer_list<QWidget*>{check_, host_, label_}) w->setEnabled(false);
  RepaintAndWait(this, pause);
  FindHost::Result r = find_host_.Check(host_->text().toStdString());
  // The box is updated before any message box opens, so the user sees the host's list, or the
  // trimmed host, behind it.
  host_->setText(FromUtf8(r.shown));
  for (QWidget* w : std::initializer_list<QWidget*>{check_, host_, label_}) w->setEnabled(true);
  switch (r.outcome) {
    case FindHost::Outcome::kEmpty:
      show_message_(this, MessageKind::kWarning, FromUtf8(FindHost::kEmptyWarning));
      break;
    case FindHost::Outcome::kNotAServer:
      show_message_(this, MessageKind::kWarning, FromUtf8(FindHost::kNotAServerWarning));
      break;
    // Only a save failure uses the text from the result, which carries the registry error number.
    case FindHost::Outcome::kSaveFailed:
      show_message_(this, MessageKind::kError, FromUtf8(r.message));
      break;
    case FindHost::Outcome::kSaved:
      show_message_(this, MessageKind::kInformation, FromUtf8(FindHost::kDone));
      accept();
      break;
  }
}

}  // namespace kavu::client
