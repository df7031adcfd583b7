/*
 * Holds the start-up splash window and the two ways start-up code keeps it painted. SetProgress
 * repaints after each new caption, and WaitPainting blocks for a set time while handling events
 * but leaving user input unhandled.
 */
#include "console/splash_window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QThread>
#include <QVBoxLayout>

namespace kavu::pellow {

SplashWindow::SplashWindow(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Initializing"));
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                 Qt::WindowTitleHint);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(
      new QLabel(QStringLiteral("Loading Kavu Configuration Console... Please Wait...")));
  progress_ = new QLabel(QStringLiteral("."));
  layout->addWidget(progress_);
}

void SplashWindow::SetProgress(const QString& text) {
  progress_->setText(text);
  QCoreApplication::processEvents();
}

void WaitPainting(std::chrono::milliseconds wait) {
  QElapsedTimer timer;
  timer.start();
  do {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    QThread::msleep(5);
  } while (timer.elapsed() < wait.count());
}

}  // namespace kavu::pellow
