#pragma once

#include <QIcon>
#include <QString>
#include <functional>

class QWidget;

namespace kavu::morsk {

// The console's modal questions and messages, which tests answer in place of a user.
struct FormPrompts {
  std::function<void(QWidget* parent, const QString& text)> inform;
  std::function<bool(QWidget* parent, const QString& question)> confirm;
  // The executable chosen in the open-file dialog, empty when it was cancelled.
  std::function<QString(QWidget* parent, const QString& folder)> choose_program;

  // Message boxes and the file dialog.
  static FormPrompts Interactive();
};

// The icon the desktop gives a program's file; the console's own when it has none.
QIcon ProgramIcon(const QString& path);

}  // namespace kavu::morsk
