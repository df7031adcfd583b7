#include "platform/rdp/rdp_control.h"

#include <freerdp/input.h>
#include <freerdp/locale/keyboard.h>

#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>

#include "platform/rdp/disconnect_reason.h"
#include "platform/rdp/freerdp_backend.h"

namespace kavu::platform {

// The backend's calls, moved to the widget's thread. Qt delivers queued calls to one
// receiver in the order they were queued, and drops them when the widget is gone.
class IRdpControl::Events : public RdpBackendEvents {
 public:
  explicit Events(IRdpControl* control) : control_(control) {}

  void OnConnecting() override {
    control_->Queue([c = control_] {
      if (c->on_connecting) c->on_connecting();
    });
  }
  void OnConnected() override {
    control_->Queue([c = control_] {
      c->connected_ = true;
      if (c->on_connected) c->on_connected();
    });
  }
  void OnLoginComplete() override {
    control_->Queue([c = control_] {
      if (c->on_login_complete) c->on_login_complete();
    });
  }
  void OnDisconnected(int reason) override {
    control_->Queue([c = control_, reason] {
      // The backend's thread ends right after this call: wait for it so that the handler may
      // connect again.
      c->backend_->Join();
      c->connected_ = false;
      c->busy_ = false;
      if (c->on_disconnected) c->on_disconnected(reason);
    });
  }
  void OnFatalError(int code, const std::string& description) override {
    control_->Queue([c = control_, code, description] {
      if (c->on_fatal_error) c->on_fatal_error(code, description);
    });
  }
  void OnWarning(int code) override {
    control_->Queue([c = control_, code] {
      if (c->on_warning) c->on_warning(code);
    });
  }
  void OnChannelMessage(const std::string& channel, std::string message) override {
    control_->Queue([c = control_, channel, m = std::move(message)] {
      if (c->on_channel_received) c->on_channel_received(channel, m);
    });
  }
  void OnFrame() override {
    if (control_->frame_queued_.exchange(true)) return;  // one pending repaint is enough
    control_->Queue([c = control_] {
      c->frame_queued_ = false;
      QRect changed;
      const QSize size = c->picture_.size();
      c->picture_ = c->backend_->CopyPicture(&changed);
      // Only what the frame drew is painted again, as the picture stands 1:1 in the control.
      if (changed.isEmpty() || c->picture_.size() != size || c->settings_.smart_sizing)
        c->update();
      else
        c->update(changed);
      if (c->on_frame) c->on_frame();
    });
  }
  bool OnCertificateChanged(const CertificateQuestion& question) override {
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> result = answer->get_future();
    {
      std::lock_guard<std::mutex> lock(control_->answer_mutex_);
      // A control that is going away waits for this thread: no one would answer.
      if (control_->closing_) return false;
      control_->pending_answer_ = answer;
    }
    control_->Queue([c = control_, question] {
      bool yes = c->on_certificate_changed && c->on_certificate_changed(question);
      c->AnswerCertificate(yes);
    });
    return result.get();
  }

 private:
  IRdpControl* control_;
};

IRdpControl::IRdpControl(QWidget* parent, std::unique_ptr<IRdpBackend> backend)
    : QWidget(parent),
      backend_(backend ? std::move(backend) : std::make_unique<FreeRdpBackend>()),
      events_(std::make_unique<Events>(this)) {
  static const bool keyboard_ready = [] {
    // A fixed layout: the server maps scan codes with its own, and asking the library to find
    // ours would start X tools of its own.
    freerdp_keyboard_init(KBD_US);
    return true;
  }();
  (void)keyboard_ready;
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

IRdpControl::~IRdpControl() {
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    closing_ = true;
  }
  AnswerCertificate(false);
  backend_->Stop();
  backend_->Join();
}

void IRdpControl::Queue(std::function<void()> call) {
  QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void IRdpControl::AnswerCertificate(bool yes) {
  std::shared_ptr<std::promise<bool>> answer;
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    answer.swap(pending_answer_);
  }
  if (answer) answer->set_value(yes);
}

void IRdpControl::CreateVirtualChannels(const std::string& names) {
  size_t start = 0;
  while (start < names.size()) {
    size_t comma = std::min(names.find(',', start), names.size());
    std::string name = names.substr(start, comma - start);
    start = comma + 1;
    auto& list = settings_.virtual_channels;
    // A static channel name is at most seven characters.
    if (!name.empty() && name.size() <= 7 &&
        std::find(list.begin(), list.end(), name) == list.end())
      list.push_back(name);
  }
}

void IRdpControl::SetVirtualChannelOptions(const std::string&, int) {
  // Every channel of ours is opened with the same options; the value is accepted and kept by
  // no one, as the only one the client passes is 0.
}

bool IRdpControl::SendOnVirtualChannel(const std::string& name, const std::string& message) {
  return connected_ && backend_->SendOnVirtualChannel(name, message);
}

bool IRdpControl::Connect() {
  if (busy_) return false;
  if (!backend_->Start(settings_, events_.get())) return false;
  busy_ = true;
  return true;
}

void IRdpControl::Disconnect() {
  AnswerCertificate(false);
  backend_->Stop();
}

void IRdpControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (picture_.isNull()) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  if (settings_.smart_sizing) {
    painter.drawImage(rect(), picture_);
  } else {
    painter.fillRect(rect(), Qt::black);
    painter.drawImage(0, 0, picture_);
  }
}

QPoint IRdpControl::Remote(QPointF local) const {
  double x = local.x(), y = local.y();
  if (settings_.smart_sizing && width() > 0 && height() > 0 && !picture_.isNull()) {
    x = x * picture_.width() / width();
    y = y * picture_.height() / height();
  }
  const int w = picture_.isNull() ? settings_.desktop_width : picture_.width();
  const int h = picture_.isNull() ? settings_.desktop_height : picture_.height();
  return QPoint(std::clamp(static_cast<int>(x), 0, std::max(0, w - 1)),
                std::clamp(static_cast<int>(y), 0, std::max(0, h - 1)));
}

void IRdpControl::SendKey(QKeyEvent* event, bool down) {
  if (!connected_) return;
  DWORD code = freerdp_keyboard_get_rdp_scancode_from_x11_keycode(event->nativeScanCode());
  if (code == RDP_SCANCODE_UNKNOWN) return;
  uint16_t flags = (down ? KBD_FLAGS_DOWN : KBD_FLAGS_RELEASE) |
                   (RDP_SCANCODE_EXTENDED(code) ? KBD_FLAGS_EXTENDED : 0);
  backend_->SendKeyboard(flags, static_cast<uint16_t>(RDP_SCANCODE_CODE(code)));
}

void IRdpControl::keyPressEvent(QKeyEvent* event) { SendKey(event, true); }
void IRdpControl::keyReleaseEvent(QKeyEvent* event) { SendKey(event, false); }

void IRdpControl::SendButton(QMouseEvent* event, bool down) {
  if (!connected_) return;
  uint16_t button = 0;
  switch (event->button()) {
    case Qt::LeftButton:
      button = PTR_FLAGS_BUTTON1;
      break;
    case Qt::RightButton:
      button = PTR_FLAGS_BUTTON2;
      break;
    case Qt::MiddleButton:
      button = PTR_FLAGS_BUTTON3;
      break;
    default:
      return;
  }
  QPoint p = Remote(event->position());
  backend_->SendMouse(button | (down ? PTR_FLAGS_DOWN : 0), static_cast<uint16_t>(p.x()),
                      static_cast<uint16_t>(p.y()));
}

void IRdpControl::mousePressEvent(QMouseEvent* event) { SendButton(event, true); }
void IRdpControl::mouseReleaseEvent(QMouseEvent* event) { SendButton(event, false); }

void IRdpControl::mouseMoveEvent(QMouseEvent* event) {
  if (!connected_) return;
  QPoint p = Remote(event->position());
  backend_->SendMouse(PTR_FLAGS_MOVE, static_cast<uint16_t>(p.x()), static_cast<uint16_t>(p.y()));
}

void IRdpControl::wheelEvent(QWheelEvent* event) {
  if (!connected_) return;
  int delta = std::clamp(event->angleDelta().y(), -255, 255);
  if (delta == 0) return;
  QPoint p = Remote(event->position());
  // The rotation travels as a 9-bit signed count.
  uint16_t flags =
      PTR_FLAGS_WHEEL |
      (delta < 0 ? PTR_FLAGS_WHEEL_NEGATIVE | ((0x100 + delta) & 0xFF) : (delta & 0xFF));
  backend_->SendMouse(flags, static_cast<uint16_t>(p.x()), static_cast<uint16_t>(p.y()));
}

}  // namespace kavu::platform
