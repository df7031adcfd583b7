#pragma once

#include <QImage>
#include <QRect>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/rdp/rdp_settings.h"

namespace kavu::platform {

// The certificate a target presented, when it is not the one kept for that target.
struct CertificateQuestion {
  std::string target;
  std::string common_name;
  std::string subject;
  std::string issuer;
  std::string fingerprint;
  std::string known_fingerprint;
};

// What a backend tells the control, called on the backend's own thread in the order things
// happen. OnDisconnected is the last call of every Start.
class RdpBackendEvents {
 public:
  virtual ~RdpBackendEvents() = default;
  virtual void OnConnecting() = 0;
  virtual void OnConnected() = 0;
  virtual void OnLoginComplete() = 0;
  virtual void OnDisconnected(int reason) = 0;
  // The client cannot go on (its codes: 2 out of memory, 7 an unrecoverable error while
  // connecting); OnDisconnected follows.
  virtual void OnFatalError(int code, const std::string& description) = 0;
  virtual void OnWarning(int code) = 0;
  virtual void OnChannelMessage(const std::string& channel, std::string message) = 0;
  // The picture changed; the control fetches it with CopyPicture.
  virtual void OnFrame() = 0;
  // Blocks the backend's thread until the user answers: true goes on with the connection.
  virtual bool OnCertificateChanged(const CertificateQuestion& question) = 0;
};

// The RDP client underneath the control. Start runs one connection on a thread of its own;
// every other call may come from any thread.
class IRdpBackend {
 public:
  virtual ~IRdpBackend() = default;
  // False (with no events) when a connection is still running.
  virtual bool Start(const RdpSettings& settings, RdpBackendEvents* events) = 0;
  // Ends the running connection, if any; its OnDisconnected follows.
  virtual void Stop() = 0;
  // Waits for the thread of the last connection to end (after its OnDisconnected).
  virtual void Join() = 0;
  // Queues one whole message on a joined channel; false when the channel is not open.
  virtual bool SendOnVirtualChannel(const std::string& channel, const std::string& message) = 0;
  virtual void SendKeyboard(uint16_t flags, uint16_t scancode) = 0;
  virtual void SendMouse(uint16_t flags, uint16_t x, uint16_t y) = 0;
  // The last decoded picture (a null image before the first frame), and in `changed` the part of
  // it drawn since the last call; an empty rectangle stands for all of it.
  virtual QImage CopyPicture(QRect* changed) = 0;
};

}  // namespace kavu::platform
