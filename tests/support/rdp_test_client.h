#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rdp/rdp_worker_loop.h"
#include "platform/rdp/static_channels.h"

typedef struct rdp_freerdp freerdp;

namespace kavu::testing {

struct RdpClientOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 3389;
  std::string user;
  std::string password;
  std::string domain;
  std::string shell;
  std::string working_directory;
  std::string client_name = "TESTWS";
  uint32_t width = 1024;
  uint32_t height = 768;
  bool remote_fx = true;
  std::vector<std::string> channels;  // static channels to join
  // Messages (channel, bytes) sent on joined channels right after Client Info, before the
  // server has activated the connection.
  std::vector<std::pair<std::string, std::string>> early_messages;
};

// An RDP client on libfreerdp2 for tests: it connects with TLS security, keeps the picture it
// decodes, joins static channels whose messages it reassembles, and reports how the server
// ended the connection. The library runs on a thread of its own; every call is thread-safe.
class RdpTestClient {
 public:
  explicit RdpTestClient(RdpClientOptions options);
  ~RdpTestClient();
  RdpTestClient(const RdpTestClient&) = delete;
  RdpTestClient& operator=(const RdpTestClient&) = delete;

  // Connects and waits until the connection is up or failed.
  bool Connect(std::chrono::milliseconds limit, std::string* error);
  // Ends the connection from this side and waits for the library's thread.
  void Disconnect();
  // Waits until the server has ended the connection.
  bool WaitForEnd(std::chrono::milliseconds limit);

  // The server's error info when it ended the connection (0: none), and the library's error.
  uint32_t error_info() const;

  // The pixel at (x, y) of the decoded desktop as 0xRRGGBB; nullopt before the first frame.
  std::optional<uint32_t> Pixel(uint32_t x, uint32_t y) const;
  bool WaitForPixel(uint32_t x, uint32_t y, uint32_t rgb, std::chrono::milliseconds limit) const;
  uint32_t desktop_width() const;
  uint32_t desktop_height() const;
  // Frames the server ended with a frame marker.
  uint64_t frames() const;
  uint64_t bytes_received() const;  // on the connection, as the library counts them

  // Input, sent from the library's thread.
  void SendKey(uint16_t scancode, bool down, bool extended = false);
  // A character as a UTF-16 code unit (the unicode keyboard event).
  void SendUnicode(uint16_t code_unit, bool down);
  void SendMouse(uint16_t flags, uint16_t x, uint16_t y);
  void MoveMouse(uint16_t x, uint16_t y);
  void Click(uint16_t x, uint16_t y);  // the left button, down and up
  void WheelDown(uint16_t x, uint16_t y);

  // Sends one message on a joined channel; false when the channel is not open.
  bool Send(const std::string& channel, std::string message);
  // The next whole message that came on `channel`.
  std::optional<std::string> Receive(const std::string& channel, std::chrono::milliseconds limit);
  bool ChannelOpen(const std::string& channel) const;

  // The library's callbacks (public for the C trampolines).
  bool LoadChannels(rdpChannels* channels, rdpSettings* settings);
  void OnPaint();
  void OnFrameEnd();
  void OnConnectionState(int state);

 private:
  void Loop();
  void Post(std::function<void()> task);
  void CopyPicture();
  std::optional<uint32_t> PixelLocked(uint32_t x, uint32_t y) const;  // with mutex_ held

  RdpClientOptions options_;
  freerdp* instance_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool connect_done_ = false;
  bool connected_ = false;
  bool ended_ = false;
  std::string connect_error_;
  uint32_t error_info_ = 0;
  uint32_t last_error_ = 0;
  std::vector<uint8_t> picture_;
  uint32_t width_ = 0, height_ = 0;
  uint64_t frames_ = 0;
  bool picture_dirty_ = false;
  uint64_t bytes_in_ = 0;
  platform::RdpWorkerLoop loop_;
  platform::StaticChannels channels_;
  std::map<std::string, std::deque<std::string>> messages_;  // by channel, not yet received
};

}  // namespace kavu::testing
