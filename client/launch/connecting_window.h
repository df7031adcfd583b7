#pragma once

#include <QDialog>
#include <QPixmap>
#include <QTimer>
#include <functional>

class QLabel;

namespace kavu::client {

// "Connecting... Please wait...": the workstation and the server with a running strip between
// them and a turning label, while a connection comes up.
class ConnectingWindow : public QDialog {
 public:
  explicit ConnectingWindow(QWidget* parent, bool tls, bool proxy);
  std::function<void()> on_abort;

  // One step of the animation, every 250 ms. The frame and the label's turn belong to the
  // program, so a window opened later goes on where the last one stopped.
  void Timer1Timer();

  QString label_text() const;
  int frame() const { return frame_; }  // the strip's frame drawn last, -1 before the first
  QPixmap strip() const;
  bool tls_shown() const;
  bool proxy_shown() const;

 private:
  QLabel* strip_ = nullptr;
  QLabel* tls_ = nullptr;
  QLabel* proxy_ = nullptr;
  QLabel* label_ = nullptr;
  QTimer timer_;
  int frame_ = -1;
};

}  // namespace kavu::client
