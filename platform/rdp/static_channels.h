#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct rdp_channels rdpChannels;
typedef struct rdp_settings rdpSettings;

namespace kavu::platform {

// The static virtual channels a libfreerdp2 client joins in-process: registered when the library
// loads its channels, opened when they connect, each message handed on whole (the library's
// chunks put back together) and written through the library's own thread.
class StaticChannels {
 public:
  // A whole message that came on `channel`; called on the library's thread, outside the lock.
  std::function<void(const std::string& channel, std::string message)> on_message;
  // The channels have been opened; called on the library's thread.
  std::function<void()> on_open;

  // The channels of the next connection, all closed.
  void Reset(const std::vector<std::string>& names);
  // Registers them with the library while it loads a connection's channels; false when it
  // refuses them.
  bool Load(rdpChannels* channels, rdpSettings* settings);
  bool IsOpen(const std::string& channel) const;
  // Marks every channel closed, as they are once the connection ends.
  void CloseAll();
  // A task that writes `message` on `channel`, to be run on the library's thread; empty when the
  // channel is not open.
  std::function<void()> WriteTask(const std::string& channel, std::string message);

  // The library's callbacks (public for the C trampolines).
  bool Register(void* entry_points, void* init_handle);
  void Connected(void* init_handle);
  void Data(uint32_t open_handle, const void* data, uint32_t length, uint32_t flags);

 private:
  struct Channel {
    uint32_t open_handle = 0;
    bool open = false;
    std::string partial;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Channel> channels_;
  // The channel entry points the library handed over, kept for opening and writing.
  std::vector<uint8_t> entry_points_;
  void* init_handle_ = nullptr;
};

}  // namespace kavu::platform
