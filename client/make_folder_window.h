#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>

class QLabel;

namespace kavu::client {

// "Please wait...": shows the farm logon where it is needed, then builds the folder while a
// twelve-frame animation runs; it closes when the build ends.
class MakeFolderWindow : public QDialog {
  Q_OBJECT

 public:
  // `logon` null: no farm logon dialog. `build` runs the build for the logon account.
  MakeFolderWindow(std::function<bool()> logon, std::function<void()> build,
                   QWidget* parent = nullptr);
  int frame() const { return frame_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::function<bool()> logon_;
  std::function<void()> build_;
  QTimer start_timer_;
  QTimer frame_timer_;
  QLabel* picture_ = nullptr;
  int frame_ = 0;
  bool started_ = false;
};

}  // namespace kavu::client
