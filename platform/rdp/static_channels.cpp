/*
 * Registers the named static virtual channels with libfreerdp2 and carries messages over them.
 * Reset sets the names; Load makes the library call ChannelEntry, which hands this object to
 * Register to initialise the channels. On connection InitEvent reaches Connected, which opens each
 * one. Incoming chunks go through OpenEvent to Data, which joins them into whole messages for
 * on_message, and WriteTask builds a function that writes one message when run.
 */
#include "platform/rdp/static_channels.h"

#include <freerdp/channels/channels.h>
#include <freerdp/freerdp.h>
#include <freerdp/svc.h>
#include <winpr/wtsapi.h>

#include <cstring>
#include <memory>

namespace kavu::platform {

namespace {

// `user` is the StaticChannels given to pVirtualChannelInitEx in Register.
VOID VCAPITYPE OpenEvent(LPVOID user, DWORD open_handle, UINT event, LPVOID data, UINT32 length,
                         UINT32, UINT32 flags) {
  auto* self = static_cast<StaticChannels*>(user);
  if (event == CHANNEL_EVENT_DATA_RECEIVED) self->Data(open_handle, data, length, flags);
  // What we wrote comes back here once the library is done with it.
  if (event == CHANNEL_EVENT_WRITE_COMPLETE || event == CHANNEL_EVENT_WRITE_CANCELLED)
    delete static_cast<std::string*>(data);
}

// Only the connected event is acted on; open flags are cleared by CloseAll, not here.
VOID VCAPITYPE InitEvent(LPVOID user, LPVOID init_handle, UINT event, LPVOID, UINT) {
  if (event == CHANNEL_EVENT_CONNECTED) static_cast<StaticChannels*>(user)->Connected(init_handle);
}

// pExtendedData carries the `this` passed to freerdp_channels_client_load_ex in Load.
BOOL VCAPITYPE ChannelEntry(PCHANNEL_ENTRY_POINTS_EX entry_points, PVOID init_handle) {
  auto* ep = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entry_points);
  auto* self = static_cast<StaticChannels*>(ep->pExtendedData);
  return self->Register(ep, init_handle) ? TRUE : FALSE;
}

}  // namespace

void StaticChannels::Reset(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  channels_.clear();
  // operator[] inserts a default entry per name, so a duplicate name makes one channel.
  for (const std::string& name : names) channels_[name];
  entry_points_.clear();
  init_handle_ = nullptr;
}

bool StaticChannels::Load(rdpChannels* channels, rdpSettings* settings) {
  // The library's load call returns 0 on success.
  return freerdp_channels_client_load_ex(channels, settings, ChannelEntry, this) == 0;
}

bool StaticChannels::IsOpen(const std::string& channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channels_.find(channel);
  return it != channels_.end() && it->second.open;
}

void StaticChannels::CloseAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [name, ch] : channels_) ch.open = false;
}

std::function<void()> StaticChannels::WriteTask(const std::string& channel, std::string message) {
  uint32_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = channels_.find(channel);
    // An empty function tells the caller the channel is unknown or not open.
    if (it == channels_.end() || !it->second.open) return {};
    handle = it->second.open_handle;
  }
  // Held in a shared_ptr so the returned function can be copied; its first run moves the text out,
  // so a second run would send an empty string.
  auto copy = std::make_shared<std::string>(std::move(message));
  return [this, handle, copy] {
    // The library keeps the buffer until its write completes, then hands it back to be freed.
    auto* owned = new std::string(std::move(*copy));
    // Calls through the table copied in Register, so it needs Register to have run with at least
    // one channel.
    auto* ep = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entry_points_.data());
    if (ep->pVirtualChannelWriteEx(init_handle_, handle, owned->data(),
                                   static_cast<ULONG>(owned->size()), owned) != CHANNEL_RC_OK)
      delete owned;
  };
}

bool StaticChannels::Register(void* entry_points, void* init_handle) {
  auto* ep = static_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entry_points);
  std::vector<CHANNEL_DEF> defs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no names nothing is registered, and true keeps the load from failing; entry_points_
    // stays empty.
    if (channels_.empty()) return true;
    // A byte copy of the entry points is kept for Connected and WriteTask, which call through it
    // later.
    entry_points_.assign(reinterpret_cast<uint8_t*>(ep),
                         reinterpret_cast<uint8_t*>(ep) + sizeof *ep);
    for (auto& [name, ch] : channels_) {
      CHANNEL_DEF def = {};
      // The zeroed def keeps the name terminated; a longer name is cut to seven characters.
      std::strncpy(def.name, name.c_str(), sizeof def.name - 1);
      def.options = CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP;
      defs.push_back(def);
    }
    init_handle_ = init_handle;
  }
  return ep->pVirtualChannelInitEx(this, nullptr, init_handle, defs.data(),
                                   static_cast<INT>(defs.size()), VIRTUAL_CHANNEL_VERSION_WIN2000,
                                   InitEvent) == CHANNEL_RC_OK;
}

void StaticChannels::Connected(void* init_handle) {
  {
    auto* ep = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entry_points_.data());
    std::lock_guard<std::mutex> lock(mutex_);
    init_handle_ = init_handle;
    for (auto& [name, ch] : channels_) {
      DWORD handle = 0;
      // A channel that fails to open stays closed and IsOpen keeps answering false for it; on_open
      // is still called.
      if (ep->pVirtualChannelOpenEx(init_handle, &handle, const_cast<PCHAR>(name.c_str()),
                                    OpenEvent) == CHANNEL_RC_OK) {
        ch.open_handle = handle;
        ch.open = true;
      }
    }
  }
  // Called outside the lock, so the handler may call IsOpen or WriteTask.
  if (on_open) on_open();
}

// Messages arrive in chunks flagged first and last; each channel keeps its partial bytes until the
// last chunk.
void StaticChannels::Data(uint32_t open_handle, const void* data, uint32_t length, uint32_t flags) {
  std::string name, message;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [n, ch] : channels_) {
      if (ch.open_handle != open_handle) continue;
      if ((flags & CHANNEL_FLAG_FIRST) != 0) ch.partial.clear();
      ch.partial.append(static_cast<const char*>(data), length);
      // Not the last chunk, so nothing is reported yet: chunks of 1600, 1600 and 200 bytes,
      // flagged first, none and last, give one 3400-byte message on the third call.
      if ((flags & CHANNEL_FLAG_LAST) == 0) return;
      name = n;
      message.swap(ch.partial);
      break;
    }
  }
  // Reported outside the lock and only once a whole message has been completed.
  if (!name.empty() && on_message) on_message(name, std::move(message));
}

}  // namespace kavu::platform
