#pragma once

#include <QImage>
#include <QWidget>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rdp/rdp_backend.h"
#include "platform/rdp/rdp_settings.h"

namespace kavu::platform {

// The RDP client control: a widget that shows the remote desktop, takes keyboard and mouse
// input for it, and reports the connection's events on the thread that owns the widget, in
// the order they happened. Every Connect ends in exactly one on_disconnected; Connect may be
// called again from inside that handler.
class IRdpControl : public QWidget {
 public:
  // The libfreerdp2 backend unless another is given.
  explicit IRdpControl(QWidget* parent = nullptr, std::unique_ptr<IRdpBackend> backend = nullptr);
  ~IRdpControl() override;

  RdpSettings& settings() { return settings_; }
  const RdpSettings& settings() const { return settings_; }

  void CreateVirtualChannels(const std::string& names);  // comma-separated
  void SetVirtualChannelOptions(const std::string& name, int options);
  bool SendOnVirtualChannel(const std::string& name, const std::string& message);
  // False when a connection is still under way.
  bool Connect();
  // Ends the connection; on_disconnected follows with reason 1.
  void Disconnect();
  bool connected() const { return connected_; }
  bool busy() const { return busy_; }

  // The last picture of the remote desktop.
  const QImage& picture() const { return picture_; }

  std::function<void()> on_connecting;
  std::function<void()> on_connected;
  std::function<void()> on_login_complete;
  std::function<void(int reason)> on_disconnected;
  std::function<void(int code, const std::string& description)> on_fatal_error;
  std::function<void(int code)> on_warning;
  std::function<void(const std::string& channel, const std::string& message)> on_channel_received;
  std::function<void()> on_frame;
  // A target's certificate differs from the one kept for it: true goes on. Unset: refused.
  std::function<bool(const CertificateQuestion&)> on_certificate_changed;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool focusNextPrevChild(bool) override { return false; }  // Tab goes to the session

 private:
  class Events;
  void Queue(std::function<void()> call);
  void AnswerCertificate(bool yes);
  void SendKey(QKeyEvent* event, bool down);
  void SendButton(QMouseEvent* event, bool down);
  QPoint Remote(QPointF local) const;

  RdpSettings settings_;
  std::unique_ptr<IRdpBackend> backend_;
  std::unique_ptr<Events> events_;
  QImage picture_;
  bool busy_ = false;
  bool connected_ = false;
  std::atomic<bool> frame_queued_{false};
  std::mutex answer_mutex_;
  std::shared_ptr<std::promise<bool>> pending_answer_;
  bool closing_ = false;  // with answer_mutex_
};

}  // namespace kavu::platform
