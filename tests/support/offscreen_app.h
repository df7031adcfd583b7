#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

namespace kavu::testing {

// The one application of a form test binary, on Qt's offscreen platform so that forms need no
// display.
inline QApplication& OffscreenApp() {
  static int argc = 1;
  static char name[] = "form_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the deferred deletes of windows that closed, then what is queued.
inline void Settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

}  // namespace kavu::testing
