#pragma once

#include <QDialog>
#include <chrono>
#include <filesystem>

class QLabel;

namespace kavu::pellow {

// "Kavu Version Information": the file versions of the suite's programs on this server.
class VersionsWindow : public QDialog {
  Q_OBJECT

 public:
  VersionsWindow(const std::filesystem::path& program_folder, QWidget* parent = nullptr);
  QStringList lines() const;

 private:
  QList<QLabel*> labels_;
};

// "About Kavu".
class AboutBox : public QDialog {
  Q_OBJECT

 public:
  explicit AboutBox(QWidget* parent = nullptr);
};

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
