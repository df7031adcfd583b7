#include "tests/support/rdp_test_client.h"

#include <freerdp/channels/channels.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/input.h>
#include <freerdp/svc.h>
#include <winpr/synch.h>
#include <winpr/wtsapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kavu::testing {

namespace {

struct ClientContext {
  rdpContext base;
  RdpTestClient* self;
  pEndPaint gdi_end_paint;
  pSurfaceFrameMarker gdi_frame_marker;
};

RdpTestClient* Self(rdpContext* context) { return reinterpret_cast<ClientContext*>(context)->self; }

BOOL EndPaint(rdpContext* context) {
  auto* c = reinterpret_cast<ClientContext*>(context);
  BOOL ok = c->gdi_end_paint != nullptr ? c->gdi_end_paint(context) : TRUE;
  c->self->OnPaint();
  return ok;
}

BOOL FrameMarker(rdpContext* context, const SURFACE_FRAME_MARKER* marker) {
  auto* c = reinterpret_cast<ClientContext*>(context);
  BOOL ok = c->gdi_frame_marker != nullptr ? c->gdi_frame_marker(context, marker) : TRUE;
  if (marker->frameAction == SURFACECMD_FRAMEACTION_END) c->self->OnFrameEnd();
  return ok;
}

void ConnectionStateChanged(void* context, ConnectionStateChangeEventArgs* e) {
  Self(static_cast<rdpContext*>(context))->OnConnectionState(e->state);
}

BOOL PreConnect(freerdp* instance) {
  RdpTestClient* self = Self(instance->context);
  // The library announces its connection states but does not list the event for subscribers.
  wEventType state_event[] = {DEFINE_EVENT_ENTRY(ConnectionStateChange)};
  PubSub_AddEventTypes(instance->context->pubSub, state_event, 1);
  if (PubSub_SubscribeConnectionStateChange(instance->context->pubSub, ConnectionStateChanged) < 0)
    return FALSE;
  return self->LoadChannels(instance->context->channels, instance->settings);
}

BOOL PostConnect(freerdp* instance) {
  if (!gdi_init(instance, PIXEL_FORMAT_BGRX32)) return FALSE;
  auto* c = reinterpret_cast<ClientContext*>(instance->context);
  c->gdi_end_paint = instance->update->EndPaint;
  instance->update->EndPaint = EndPaint;
  c->gdi_frame_marker = instance->update->SurfaceFrameMarker;
  instance->update->SurfaceFrameMarker = FrameMarker;
  return TRUE;
}

void PostDisconnect(freerdp* instance) { gdi_free(instance); }

DWORD AcceptCertificate(freerdp*, const char*, UINT16, const char*, const char*, const char*,
                        const char*, DWORD) {
  return 2;  // for this connection only
}

}  // namespace

RdpTestClient::RdpTestClient(RdpClientOptions options) : options_(std::move(options)) {
  channels_.Reset(options_.channels);
  for (const std::string& name : options_.channels) messages_[name];
  channels_.on_open = [this] { changed_.notify_all(); };
  channels_.on_message = [this](const std::string& channel, std::string message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_[channel].push_back(std::move(message));
    }
    changed_.notify_all();
  };
}

RdpTestClient::~RdpTestClient() {
  Disconnect();
  if (instance_ != nullptr) {
    freerdp_context_free(instance_);
    freerdp_free(instance_);
  }
}

bool RdpTestClient::LoadChannels(rdpChannels* channels, rdpSettings* settings) {
  return channels_.Load(channels, settings);
}

void RdpTestClient::OnConnectionState(int state) {
  // Client Info has just gone out; the server is still licensing or exchanging capabilities.
  if (state != CONNECTION_STATE_LICENSING) return;
  for (const auto& [channel, message] : options_.early_messages) {
    const UINT16 id = freerdp_channels_get_id_by_name(instance_, channel.c_str());
    if (id == 0) continue;
    instance_->SendChannelData(instance_, id, reinterpret_cast<const BYTE*>(message.data()),
                               message.size());
  }
}

void RdpTestClient::OnPaint() {
  std::lock_guard<std::mutex> lock(mutex_);
  picture_dirty_ = true;
}

void RdpTestClient::OnFrameEnd() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++frames_;
}

void RdpTestClient::CopyPicture() {
  UINT64 in = 0, out = 0, in_packets = 0, out_packets = 0;
  freerdp_get_stats(instance_->context->rdp, &in, &out, &in_packets, &out_packets);
  rdpGdi* gdi = instance_->context->gdi;
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_in_ = in;
  if (gdi == nullptr || gdi->primary_buffer == nullptr) return;
  if (!picture_dirty_) return;
  picture_dirty_ = false;
  width_ = gdi->width;
  height_ = gdi->height;
  picture_.resize(size_t{width_} * height_ * 4);
  for (uint32_t y = 0; y < height_; ++y) {
    std::memcpy(picture_.data() + size_t{y} * width_ * 4,
                gdi->primary_buffer + size_t{y} * gdi->stride, size_t{width_} * 4);
  }
  changed_.notify_all();
}

bool RdpTestClient::Connect(std::chrono::milliseconds limit, std::string* error) {
  instance_ = freerdp_new();
  if (instance_ == nullptr) {
    *error = "freerdp_new failed";
    return false;
  }
  instance_->ContextSize = sizeof(ClientContext);
  instance_->PreConnect = PreConnect;
  instance_->PostConnect = PostConnect;
  instance_->PostDisconnect = PostDisconnect;
  instance_->VerifyCertificateEx = AcceptCertificate;
  if (!freerdp_context_new(instance_)) {
    *error = "freerdp_context_new failed";
    return false;
  }
  reinterpret_cast<ClientContext*>(instance_->context)->self = this;
  rdpSettings* s = instance_->settings;
  const std::pair<size_t, const std::string*> strings[] = {
      {FreeRDP_ServerHostname, &options_.host},
      {FreeRDP_Username, &options_.user},
      {FreeRDP_Password, &options_.password},
      {FreeRDP_Domain, &options_.domain},
      {FreeRDP_AlternateShell, &options_.shell},
      {FreeRDP_ShellWorkingDirectory, &options_.working_directory},
      {FreeRDP_ClientHostname, &options_.client_name},
  };
  for (const auto& [id, value] : strings) {
    if (!value->empty()) freerdp_settings_set_string(s, id, value->c_str());
  }
  freerdp_settings_set_uint32(s, FreeRDP_ServerPort, options_.port);
  freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, options_.width);
  freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, options_.height);
  freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32);
  // The library's own wait for the server's activation (9 s unless told) is the one this call
  // allows: a server that starts many sessions at once takes longer.
  freerdp_settings_set_uint32(s, FreeRDP_TcpAckTimeout,
                              static_cast<uint32_t>(std::min<int64_t>(
                                  limit.count(), std::numeric_limits<uint32_t>::max())));
  const std::pair<size_t, bool> flags[] = {
      {FreeRDP_TlsSecurity, true},
      {FreeRDP_NlaSecurity, false},
      {FreeRDP_RdpSecurity, false},
      {FreeRDP_IgnoreCertificate, true},
      {FreeRDP_SoftwareGdi, true},
      {FreeRDP_RemoteFxCodec, options_.remote_fx},
      {FreeRDP_FastPathOutput, true},
      {FreeRDP_FrameMarkerCommandEnabled, true},
      {FreeRDP_SurfaceFrameMarkerEnabled, true},
      {FreeRDP_AutoReconnectionEnabled, false},
      {FreeRDP_SupportErrorInfoPdu, true},
  };
  for (const auto& [id, value] : flags) freerdp_settings_set_bool(s, id, value);

  if (!loop_.Reset()) {
    *error = "CreateEvent failed";
    return false;
  }
  thread_ = std::thread([this] { Loop(); });
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, limit, [this] { return connect_done_; })) {
    *error = "no connection within the time allowed";
    return false;
  }
  *error = connect_error_;
  return connected_;
}

void RdpTestClient::Loop() {
  bool ok = freerdp_connect(instance_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connect_done_ = true;
    connected_ = ok;
    if (!ok) {
      last_error_ = freerdp_get_last_error(instance_->context);
      error_info_ = freerdp_error_info(instance_);
      connect_error_ = freerdp_get_last_error_string(last_error_);
      ended_ = true;
    }
  }
  changed_.notify_all();
  if (!ok) return;
  loop_.Run(instance_, [this] { CopyPicture(); });
  CopyPicture();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error_info_ = freerdp_error_info(instance_);
    last_error_ = freerdp_get_last_error(instance_->context);
  }
  freerdp_disconnect(instance_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    channels_.CloseAll();
  }
  changed_.notify_all();
}

void RdpTestClient::Disconnect() {
  loop_.Stop();
  if (instance_ != nullptr) freerdp_abort_connect(instance_);
  if (thread_.joinable()) thread_.join();
}

bool RdpTestClient::WaitForEnd(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return ended_; });
}

uint32_t RdpTestClient::error_info() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_info_;
}

std::optional<uint32_t> RdpTestClient::PixelLocked(uint32_t x, uint32_t y) const {
  if (x >= width_ || y >= height_ || picture_.empty()) return std::nullopt;
  const uint8_t* p = picture_.data() + (size_t{y} * width_ + x) * 4;
  return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

std::optional<uint32_t> RdpTestClient::Pixel(uint32_t x, uint32_t y) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return PixelLocked(x, y);
}

bool RdpTestClient::WaitForPixel(uint32_t x, uint32_t y, uint32_t rgb,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return PixelLocked(x, y) == rgb; });
}

uint32_t RdpTestClient::desktop_width() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return width_;
}

uint32_t RdpTestClient::desktop_height() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return height_;
}

uint64_t RdpTestClient::bytes_received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_in_;
}

uint64_t RdpTestClient::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

void RdpTestClient::Post(std::function<void()> task) { loop_.Post(std::move(task)); }

void RdpTestClient::SendKey(uint16_t scancode, bool down, bool extended) {
  Post([this, scancode, down, extended] {
    uint16_t flags =
        (down ? KBD_FLAGS_DOWN : KBD_FLAGS_RELEASE) | (extended ? KBD_FLAGS_EXTENDED : 0);
    freerdp_input_send_keyboard_event(instance_->input, flags, scancode);
  });
}

void RdpTestClient::SendUnicode(uint16_t code_unit, bool down) {
  Post([this, code_unit, down] {
    freerdp_input_send_unicode_keyboard_event(instance_->input, down ? 0 : KBD_FLAGS_RELEASE,
                                              code_unit);
  });
}

void RdpTestClient::SendMouse(uint16_t flags, uint16_t x, uint16_t y) {
  Post([this, flags, x, y] { freerdp_input_send_mouse_event(instance_->input, flags, x, y); });
}

void RdpTestClient::MoveMouse(uint16_t x, uint16_t y) { SendMouse(PTR_FLAGS_MOVE, x, y); }

void RdpTestClient::Click(uint16_t x, uint16_t y) {
  SendMouse(PTR_FLAGS_DOWN | PTR_FLAGS_BUTTON1, x, y);
  SendMouse(PTR_FLAGS_BUTTON1, x, y);
}

void RdpTestClient::WheelDown(uint16_t x, uint16_t y) {
  // One notch: a rotation of -120 as a 9-bit signed count.
  SendMouse(PTR_FLAGS_WHEEL | PTR_FLAGS_WHEEL_NEGATIVE | (0x100 - 120), x, y);
}

bool RdpTestClient::ChannelOpen(const std::string& channel) const {
  return channels_.IsOpen(channel);
}

bool RdpTestClient::Send(const std::string& channel, std::string message) {
  std::function<void()> write = channels_.WriteTask(channel, std::move(message));
  if (!write) return false;
  Post(std::move(write));
  return true;
}

std::optional<std::string> RdpTestClient::Receive(const std::string& channel,
                                                  std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = messages_.find(channel);
  if (it == messages_.end()) return std::nullopt;
  if (!changed_.wait_for(lock, limit, [&] { return !it->second.empty(); })) return std::nullopt;
  std::string m = std::move(it->second.front());
  it->second.pop_front();
  return m;
}

}  // namespace kavu::testing
