#pragma once

#include <stdlib.h>

#include <QApplication>
#include <memory>
#include <string>

namespace kavu::testing {

// A Qt application on the xcb platform, showing its windows on `display` (":N"): for a test that
// reads them back from the X server. One at a time, for the test's scope.
inline std::unique_ptr<QApplication> XcbApp(const std::string& display) {
  static int argc = 1;
  static char name[] = "xcb_form_test";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", display.c_str(), 1);
  return std::make_unique<QApplication>(argc, argv);
}

}  // namespace kavu::testing
