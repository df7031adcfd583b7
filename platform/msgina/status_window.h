#pragma once

#include <QPointer>
#include <QWidget>
#include <string>

namespace kavu::platform {

// The logon library's status message: a window of its own on the Winlogon desktop, made and
// changed on the GUI thread of the program that loaded the library.
class StatusWindow {
 public:
  ~StatusWindow();
  // False when the program runs no GUI.
  bool Show(const std::u16string& title, const std::u16string& message);
  void Remove();

 private:
  QPointer<QWidget> window_;
};

}  // namespace kavu::platform
