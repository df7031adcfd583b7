#pragma once

#include <deque>
#include <string>
#include <utility>

#include "platform/rdp/rdp_backend.h"

namespace kavu::testing {

// A backend for unit tests of what uses the control: it records what it is told, and the test
// plays the connection's events through it (from any thread, as the real one calls them).
class FakeRdpBackend : public platform::IRdpBackend {
 public:
  bool Start(const platform::RdpSettings& settings, platform::RdpBackendEvents* events) override {
    if (running) return false;
    running = true;
    ++starts;
    last_settings = settings;
    events_ = events;
    events_->OnConnecting();
    return true;
  }
  void Stop() override {
    if (running) End(1);
  }
  void Join() override {}
  bool SendOnVirtualChannel(const std::string& channel, const std::string& message) override {
    if (!running) return false;
    sent.emplace_back(channel, message);
    return true;
  }
  void SendKeyboard(uint16_t flags, uint16_t scancode) override {
    keys.emplace_back(flags, scancode);
  }
  void SendMouse(uint16_t flags, uint16_t, uint16_t) override { mouse.push_back(flags); }
  QImage CopyPicture(QRect* changed) override {
    *changed = std::exchange(drawn, QRect());
    return picture;
  }

  // The connection's side.
  void Connected() { events_->OnConnected(); }
  void LoginComplete() { events_->OnLoginComplete(); }
  void Message(const std::string& channel, const std::string& message) {
    events_->OnChannelMessage(channel, message);
  }
  // A frame that drew `area` of the picture (empty: all of it).
  void Frame(QImage image, QRect area = {}) {
    picture = std::move(image);
    drawn = area.isEmpty() ? picture.rect() : drawn.united(area);
    events_->OnFrame();
  }
  void FatalError(int code, const std::string& description) {
    events_->OnFatalError(code, description);
  }
  void Warning(int code) { events_->OnWarning(code); }
  bool Certificate(const platform::CertificateQuestion& q) {
    return events_->OnCertificateChanged(q);
  }
  void End(int reason) {
    running = false;
    events_->OnDisconnected(reason);
  }

  QRect drawn;  // since the control last took the picture
  bool running = false;
  int starts = 0;
  platform::RdpSettings last_settings;
  std::deque<std::pair<std::string, std::string>> sent;
  std::deque<std::pair<uint16_t, uint16_t>> keys;
  std::deque<uint16_t> mouse;
  QImage picture;

 private:
  platform::RdpBackendEvents* events_ = nullptr;
};

}  // namespace kavu::testing
