#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/rdp/rdp_backend.h"
#include "platform/rdp/rdp_worker_loop.h"
#include "platform/rdp/static_channels.h"

typedef struct rdp_freerdp freerdp;

namespace kavu::platform {

// The control's backend on libfreerdp2's client: TLS security, software GDI, static channels
// registered in-process, the certificate judged against the known one of the target.
class FreeRdpBackend : public IRdpBackend {
 public:
  FreeRdpBackend() = default;
  ~FreeRdpBackend() override;
  FreeRdpBackend(const FreeRdpBackend&) = delete;
  FreeRdpBackend& operator=(const FreeRdpBackend&) = delete;

  bool Start(const RdpSettings& settings, RdpBackendEvents* events) override;
  void Stop() override;
  void Join() override;
  bool SendOnVirtualChannel(const std::string& channel, const std::string& message) override;
  void SendKeyboard(uint16_t flags, uint16_t scancode) override;
  void SendMouse(uint16_t flags, uint16_t x, uint16_t y) override;
  QImage CopyPicture(QRect* changed) override;

  // The library's callbacks (public for the C trampolines).
  bool LoadChannels(rdpChannels* channels, rdpSettings* settings);
  // An update ended that drew `drawn` of the picture.
  void OnPaint(QRect drawn);
  void OnSessionInfo();
  void OnGdiFailed() { gdi_failed_ = true; }
  unsigned VerifyCertificate(const char* common_name, const char* subject, const char* issuer,
                             const char* fingerprint);
  const RdpSettings& settings() const { return settings_; }

 private:
  void Run();
  bool Configure();
  bool Post(std::function<void()> task);
  void TakePicture();
  void FreeInstance();

  RdpSettings settings_;
  RdpBackendEvents* events_ = nullptr;
  freerdp* instance_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  bool running_ = false;
  bool configured_ = false;
  bool cert_refused_ = false;
  bool gdi_failed_ = false;  // the thread's own
  bool picture_dirty_ = false;
  QRect drawn_;  // by the updates since the last TakePicture
  QImage picture_;
  QRect picture_changed_;  // of picture_, since the last CopyPicture
  RdpWorkerLoop loop_;
  StaticChannels channels_;
};

}  // namespace kavu::platform
