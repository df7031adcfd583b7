/*
 * Shows the logon library's message boxes and field dialogs as modal Qt dialogs. A call from
 * another thread is run on the GUI thread and blocks until its dialog closes. Run records the open
 * dialog so EndWindows can close it from any thread with a chosen result. When `for_good` is set,
 * the stored result makes every later Run return at once without showing anything. Dialog writes
 * typed text back into the caller's buffers only on OK, then clears the widgets.
 */
#include "platform/winlogon/qt_winlogon_ui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>
#include <vector>

namespace kavu::platform {

namespace {

// Converts by length, so the string needs no terminator; the pointer overload turns null into an
// empty QString.
QString Q(const std::u16string& s) {
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}
QString Q(const char16_t* s) { return s == nullptr ? QString() : QString::fromUtf16(s); }

// Only the button bits of the style count; any other combination gives a lone OK.
QDialogButtonBox::StandardButtons Buttons(uint32_t style) {
  switch (style & WLX_MB_BUTTONS_MASK) {
    case WLX_MB_OKCANCEL:
      return QDialogButtonBox::Ok | QDialogButtonBox::Cancel;
    case WLX_MB_YESNO:
      return QDialogButtonBox::Yes | QDialogButtonBox::No;
    case WLX_MB_CANCEL:
      return QDialogButtonBox::Cancel;
    default:
      return QDialogButtonBox::Ok;
  }
}

// Any button other than Ok, Yes or No answers as cancel.
int32_t ResultOf(QDialogButtonBox::StandardButton b) {
  switch (b) {
    case QDialogButtonBox::Ok:
      return WLX_IDOK;
    case QDialogButtonBox::Yes:
      return WLX_IDYES;
    case QDialogButtonBox::No:
      return WLX_IDNO;
    default:
      return WLX_IDCANCEL;
  }
}

QMessageBox::Icon IconOf(uint32_t style) {
  switch (style & WLX_MB_ICON_MASK) {
    case WLX_MB_ICONERROR:
      return QMessageBox::Critical;
    case WLX_MB_ICONWARNING:
      return QMessageBox::Warning;
    case WLX_MB_ICONINFORMATION:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

// Buttons that close the dialog with their own result.
void AddButtons(QDialog* dialog, QLayout* layout, uint32_t style) {
  auto* box = new QDialogButtonBox(Buttons(style), dialog);
  // Each click ends the dialog's exec with that button's result.
  QObject::connect(box, &QDialogButtonBox::clicked, dialog, [dialog, box](QAbstractButton* b) {
    dialog->done(ResultOf(box->standardButton(b)));
  });
  // Escape and the window's close button answer as Cancel (or No).
  layout->addWidget(box);
}

}  // namespace

// A blocking queued call from the GUI thread itself would deadlock, so that case runs `fn`
// directly.
void QtWinlogonUi::OnGui(const std::function<void()>& fn) {
  if (QThread::currentThread() == qApp->thread()) {
    fn();
  } else {
    QMetaObject::invokeMethod(qApp, fn, Qt::BlockingQueuedConnection);
  }
}

std::optional<int32_t> QtWinlogonUi::Final() {
  std::lock_guard<std::mutex> lock(mutex_);
  return final_;
}

int32_t QtWinlogonUi::Run(QDialog* dialog, uint32_t timeout_s) {
  // After a final result, no dialog is shown at all.
  if (std::optional<int32_t> f = Final()) return *f;
  current_ = dialog;
  QTimer timer;
  if (timeout_s > 0) {
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, dialog,
                     [dialog] { dialog->done(WLX_DLG_INPUT_TIMEOUT); });
    // The timeout is given in seconds; for example, 30 starts a 30000 ms single-shot timer.
    timer.start(static_cast<int>(timeout_s) * 1000);
  }
  dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  // The nested event loop returns the value passed to done, whether from a button, the timer or
  // EndWindows.
  int result = dialog->exec();
  // The dialog lives on the caller's stack, so the pointer is cleared before it goes.
  current_.clear();
  // Rejected without a button: Escape or the window's close button.
  return result == QDialog::Rejected ? WLX_IDCANCEL : result;
}

int32_t QtWinlogonUi::MessageBox(const std::u16string& text, const std::u16string& caption,
                                 uint32_t style, uint32_t timeout_s) {
  int32_t result = WLX_IDCANCEL;
  OnGui([&] {
    QDialog dialog;
    dialog.setWindowTitle(Q(caption));
    auto* layout = new QVBoxLayout(&dialog);
    auto* row = new QHBoxLayout;
    QMessageBox::Icon icon = IconOf(style);
    if (icon != QMessageBox::NoIcon) {
      auto* picture = new QLabel(&dialog);
      QStyle::StandardPixmap pixmap = icon == QMessageBox::Critical ? QStyle::SP_MessageBoxCritical
                                      : icon == QMessageBox::Warning
                                          ? QStyle::SP_MessageBoxWarning
                                          : QStyle::SP_MessageBoxInformation;
      picture->setPixmap(dialog.style()->standardIcon(pixmap).pixmap(32, 32));
      row->addWidget(picture);
    }
    auto* label = new QLabel(Q(text), &dialog);
    label->setWordWrap(true);
    row->addWidget(label, 1);
    layout->addLayout(row);
    AddButtons(&dialog, layout, style);
    result = Run(&dialog, timeout_s);
  });
  return result;
}

int32_t QtWinlogonUi::Dialog(WLX_DIALOG* d, uint32_t timeout_s) {
  int32_t result = WLX_IDCANCEL;
  OnGui([&] {
    QDialog dialog;
    dialog.setWindowTitle(Q(d->Caption));
    auto* layout = new QVBoxLayout(&dialog);
    if (d->Text != nullptr && d->Text[0] != 0) {
      auto* text = new QLabel(Q(d->Text), &dialog);
      text->setWordWrap(true);
      layout->addWidget(text);
    }
    auto* form = new QFormLayout;
    std::vector<QLineEdit*> edits;
    QLineEdit* first_empty = nullptr;
    for (uint32_t i = 0; i < d->FieldCount; ++i) {
      const WLX_DIALOG_FIELD& f = d->Fields[i];
      auto* edit = new QLineEdit(&dialog);
      if (f.Kind == WLX_FIELD_PASSWORD) edit->setEchoMode(QLineEdit::Password);
      if (f.Value != nullptr) edit->setText(Q(f.Value));
      // ValueSize counts the terminator: 16 allows 15 typed characters.
      if (f.ValueSize > 0) edit->setMaxLength(static_cast<int>(f.ValueSize - 1));
      // Focus goes to the first field left empty, else to the first field.
      if (first_empty == nullptr && edit->text().isEmpty()) first_empty = edit;
      form->addRow(Q(f.Label), edit);
      edits.push_back(edit);
    }
    layout->addLayout(form);
    AddButtons(&dialog, layout, d->Style);
    // Enter in a field answers OK.
    for (QLineEdit* e : edits) {
      QObject::connect(e, &QLineEdit::returnPressed, &dialog, [&dialog] { dialog.done(WLX_IDOK); });
    }
    if (first_empty != nullptr) {
      first_empty->setFocus();
    } else if (!edits.empty()) {
      edits.front()->setFocus();
    }
    result = Run(&dialog, timeout_s);
    for (uint32_t i = 0; i < d->FieldCount; ++i) {
      WLX_DIALOG_FIELD& f = d->Fields[i];
      if (result == WLX_IDOK && f.Value != nullptr && f.ValueSize > 0) {
        std::u16string typed = edits[i]->text().toStdU16String();
        // For example, 20 typed characters with ValueSize 16 copy 15 and set Value[15] to 0.
        size_t n = std::min<size_t>(typed.size(), f.ValueSize - 1);
        std::memcpy(f.Value, typed.data(), n * sizeof(char16_t));
        f.Value[n] = 0;
        // The temporary copy of the typed text is zeroed before it is freed.
        std::fill(typed.begin(), typed.end(), u'\0');
      }
      // Typed texts leave the widgets as soon as they were read.
      edits[i]->clear();
    }
  });
  return result;
}

void QtWinlogonUi::EndWindows(int32_t result, bool for_good) {
  if (for_good) {
    std::lock_guard<std::mutex> lock(mutex_);
    final_ = result;
  }
  // Queued to the GUI thread, where current_ is read. With no dialog open, only the stored final
  // result has any effect.
  QMetaObject::invokeMethod(
      qApp,
      [this, result] {
        if (current_) current_->done(result);
      },
      Qt::QueuedConnection);
}

// Queued, so the quit ends app.exec on the GUI thread whichever thread calls it.
void QtWinlogonUi::Quit() {
  QMetaObject::invokeMethod(
      qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace kavu::platform
