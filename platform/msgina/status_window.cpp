/*
 * Shows one always-on-top dialog holding a message label and takes it down, doing all widget work
 * on the Qt application's thread through OnGui. Show builds the window on first use and afterwards
 * only retitles, relabels and re-raises it; Remove closes it.
 */
#include "platform/msgina/status_window.h"

#include <QApplication>
#include <QLabel>
#include <QThread>
#include <QVBoxLayout>
#include <functional>

#include "platform/forms/window_picture.h"

namespace kavu::platform {

namespace {

QString Q(const std::u16string& s) {
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

bool OnGui(const std::function<void()>& fn) {
  if (qApp == nullptr) return false;
  if (QThread::currentThread() == qApp->thread()) {
    fn();
  } else {
    // Blocks the calling thread until the GUI thread has run fn, so the references the lambdas
    // capture stay valid while it runs.
    QMetaObject::invokeMethod(qApp, fn, Qt::BlockingQueuedConnection);
  }
  return true;
}

}  // namespace

StatusWindow::~StatusWindow() { Remove(); }

bool StatusWindow::Show(const std::u16string& title, const std::u16string& message) {
  return OnGui([&] {
    if (!window_) {
      window_ = new QWidget(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint);
      // Closing deletes the widget, and window_, being a QPointer, then reads null.
      window_->setAttribute(Qt::WA_DeleteOnClose);
      auto* layout = new QVBoxLayout(window_);
      auto* label = new QLabel(window_);
      label->setObjectName("message");
      label->setMinimumWidth(320);
      layout->addWidget(label);
    }
    window_->setWindowTitle(Q(title));
    window_->findChild<QLabel*>("message")->setText(Q(message));
    window_->adjustSize();
    PaintBeforeShowing(window_);
    window_->show();
    window_->raise();
  });
}

void StatusWindow::Remove() {
  OnGui([&] {
    if (window_) window_->close();
    window_.clear();
  });
}

}  // namespace kavu::platform
