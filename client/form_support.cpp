/*
 * Small helpers shared by the client's windows: UTF-8 conversion to QString, a white heading
 * banner, and a repaint before a blocking wait.
 */
#include "client/form_support.h"

#include <QCoreApplication>
#include <QLabel>
#include <QThread>
#include <QWidget>

namespace kavu::client {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* Banner(const QString& text) {
  auto* banner = new QLabel(text);
  banner->setWordWrap(true);
  banner->setAutoFillBackground(true);
  banner->setStyleSheet(QStringLiteral("background: white; padding: 8px;"));
  return banner;
}

void RepaintAndWait(QWidget* window, std::chrono::milliseconds pause) {
  window->repaint();
  QCoreApplication::processEvents();
  // The sleep blocks the GUI thread; a zero or negative pause only repaints and processes pending
  // events.
  if (pause.count() > 0) QThread::msleep(static_cast<unsigned long>(pause.count()));
}

}  // namespace kavu::client
