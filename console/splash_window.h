#pragma once

#include <QDialog>
#include <chrono>

class QLabel;

namespace kavu::pellow {

// "Initializing": the start-up window with its progress line.
class SplashWindow : public QDialog {
  Q_OBJECT

 public:
  explicit SplashWindow(QWidget* parent = nullptr);
  void SetProgress(const QString& text);
  QLabel* progress() const { return progress_; }

 private:
  QLabel* progress_ = nullptr;
};

// Blocks the start for `wait` while the windows shown so far paint.
void WaitPainting(std::chrono::milliseconds wait);

}  // namespace kavu::pellow
