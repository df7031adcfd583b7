#pragma once

#include <QDialog>

namespace kavu::pellow {

// "About Kavu".
class AboutBox : public QDialog {
  Q_OBJECT

 public:
  explicit AboutBox(QWidget* parent = nullptr);
};

}  // namespace kavu::pellow
