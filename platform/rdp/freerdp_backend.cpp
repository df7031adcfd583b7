/*
 * Runs one FreeRDP client connection on a thread of its own. Start copies the settings, builds the
 * library instance in Configure and spawns Run, which connects, drives loop_ and then gathers
 * DisconnectFacts to report a reason code. Library callbacks reach the backend through
 * BackendContext: painting adds to a dirty rectangle under mutex_, and TakePicture copies the
 * framebuffer into picture_ for other threads to fetch with CopyPicture. Input and channel writes
 * are posted as tasks to loop_, so they run on the connection thread. Stop aborts the connection,
 * and Join and FreeInstance must follow before the instance can be reused.
 */
#include "platform/rdp/freerdp_backend.h"

#include <freerdp/channels/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/error.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/input.h>
#include <freerdp/svc.h>
#include <winpr/synch.h>
#include <winpr/wtsapi.h>

#include <cstring>
#include <memory>

#include "platform/rdp/disconnect_reason.h"
#include "platform/rdp/known_certificates.h"

namespace kavu::platform {

namespace {

// FreeRDP allocates ContextSize bytes for the context, set to this struct's size in Configure.
// rdpContext must stay the first member, or the casts from rdpContext* break.
struct BackendContext {
  rdpContext base;
  FreeRdpBackend* self;
  pEndPaint gdi_end_paint;
};

FreeRdpBackend* Self(rdpContext* context) {
  return reinterpret_cast<BackendContext*>(context)->self;
}

// Wraps the EndPaint that PostConnect found in place, so that each update also reports the area it
// drew.
BOOL EndPaint(rdpContext* context) {
  auto* c = reinterpret_cast<BackendContext*>(context);
  // What the update drew is marked invalid on the primary surface; it is taken here and the
  // mark cleared, so that each frame repaints only its own part.
  QRect drawn;
  rdpGdi* gdi = context->gdi;
  HGDI_WND hwnd = gdi != nullptr && gdi->primary != nullptr && gdi->primary->hdc != nullptr
                      ? gdi->primary->hdc->hwnd
                      : nullptr;
  // With no invalid region the whole surface is reported. For example, a 1024x768 surface gives
  // QRect(0, 0, 1024, 768). With no gdi at all the rectangle stays empty.
  if (hwnd != nullptr && hwnd->invalid != nullptr && !hwnd->invalid->null)
    drawn = QRect(hwnd->invalid->x, hwnd->invalid->y, hwnd->invalid->w, hwnd->invalid->h);
  else if (gdi != nullptr)
    drawn = QRect(0, 0, static_cast<int>(gdi->width), static_cast<int>(gdi->height));
  BOOL ok = c->gdi_end_paint != nullptr ? c->gdi_end_paint(context) : TRUE;
  if (hwnd != nullptr && hwnd->invalid != nullptr) {
    // The mark is cleared only after the chained EndPaint has run. Otherwise regions would keep
    // growing across frames.
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
  }
  c->self->OnPaint(drawn);
  return ok;
}

BOOL SaveSessionInfo(rdpContext* context, UINT32, void*) {
  Self(context)->OnSessionInfo();
  return TRUE;
}

BOOL PreConnect(freerdp* instance) {
  FreeRdpBackend* self = Self(instance->context);
  rdpSettings* s = instance->settings;
  // Each plug-in name becomes a static channel before any channel is loaded.
  for (const std::string& name : PluginNames(self->settings().plugin_dlls)) {
    const char* params[] = {name.c_str()};
    if (!freerdp_client_add_static_channel(s, 1, const_cast<char**>(params))) return FALSE;
  }
  // Our own channels first, then the library's addins (the plug-ins and what the redirection
  // flags ask for), each found by name in FreeRDP's addin folder. An addin that is not
  // installed costs its feature, not the connection.
  if (!self->LoadChannels(instance->context->channels, s)) return FALSE;
  const RdpSettings& o = self->settings();
  // The library's addins are loaded only when a plug-in or a redirection flag needs them.
  if (!o.plugin_dlls.empty() || o.redirect_drives || o.redirect_printers || o.redirect_ports)
    freerdp_client_load_addins(instance->context->channels, s);
  return TRUE;
}

BOOL PostConnect(freerdp* instance) {
  // A failed gdi_init is recorded so Run can report fatal error 7 before the disconnect.
  if (!gdi_init(instance, PIXEL_FORMAT_BGRX32)) {
    Self(instance->context)->OnGdiFailed();
    return FALSE;
  }
  auto* c = reinterpret_cast<BackendContext*>(instance->context);
  // The EndPaint in place after gdi_init is kept for chaining before ours replaces it.
  c->gdi_end_paint = instance->update->EndPaint;
  instance->update->EndPaint = EndPaint;
  instance->update->SaveSessionInfo = SaveSessionInfo;
  return TRUE;
}

// Pairs with the gdi_init in PostConnect.
void PostDisconnect(freerdp* instance) { gdi_free(instance); }

// Host and port are ignored because the store keys certificates by target. The changed-certificate
// callback below ignores the old values for the same reason.
DWORD VerifyNew(freerdp* instance, const char*, UINT16, const char* common_name,
                const char* subject, const char* issuer, const char* fingerprint, DWORD) {
  return Self(instance->context)->VerifyCertificate(common_name, subject, issuer, fingerprint);
}

DWORD VerifyChanged(freerdp* instance, const char*, UINT16, const char* common_name,
                    const char* subject, const char* issuer, const char* fingerprint, const char*,
                    const char*, const char*, DWORD) {
  return Self(instance->context)->VerifyCertificate(common_name, subject, issuer, fingerprint);
}

const char* Text(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

// The thread must end before the instance it uses is freed, so the order is Stop, Join, then
// FreeInstance.
FreeRdpBackend::~FreeRdpBackend() {
  Stop();
  Join();
  FreeInstance();
}

void FreeRdpBackend::FreeInstance() {
  if (instance_ == nullptr) return;
  freerdp_context_free(instance_);
  freerdp_free(instance_);
  instance_ = nullptr;
}

// ContextSize must be set before freerdp_context_new so the context is large enough for
// BackendContext. On failure instance_ stays set and is freed later by FreeInstance.
bool FreeRdpBackend::Configure() {
  instance_ = freerdp_new();
  if (instance_ == nullptr) return false;
  instance_->ContextSize = sizeof(BackendContext);
  instance_->PreConnect = PreConnect;
  instance_->PostConnect = PostConnect;
  instance_->PostDisconnect = PostDisconnect;
  instance_->VerifyCertificateEx = VerifyNew;
  instance_->VerifyChangedCertificateEx = VerifyChanged;
  if (!freerdp_context_new(instance_)) return false;
  reinterpret_cast<BackendContext*>(instance_->context)->self = this;
  rdpSettings* s = instance_->settings;
  const RdpSettings& o = settings_;
  const std::pair<size_t, const std::string*> strings[] = {
      {FreeRDP_ServerHostname, &o.server},        {FreeRDP_Username, &o.user_name},
      {FreeRDP_Password, &o.clear_text_password}, {FreeRDP_Domain, &o.domain},
      {FreeRDP_AlternateShell, &o.start_program}, {FreeRDP_ShellWorkingDirectory, &o.work_dir},
      {FreeRDP_ClientHostname, &o.client_name},   {FreeRDP_CertificateName, &o.certificate_name},
  };
  for (const auto& [id, value] : strings) {
    // Empty strings are skipped, leaving the library's defaults.
    if (!value->empty() && !freerdp_settings_set_string(s, id, value->c_str())) return false;
  }
  // FreeRDP's own store of known hosts keys them by the dialled port, which through the
  // tunnel changes with every launch; ours keys them by target. The library's store is kept
  // beside ours, where it stays empty: every certificate it cannot verify comes to us.
  if (!o.certificate_store.empty()) {
    std::error_code ec;
    // A failure to create the folder is ignored; the path is still handed to the library.
    std::filesystem::create_directories(o.certificate_store, ec);
    freerdp_settings_set_string(s, FreeRDP_ConfigPath, o.certificate_store.c_str());
  }
  freerdp_settings_set_uint32(s, FreeRDP_ServerPort, static_cast<UINT32>(o.rdp_port));
  freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, static_cast<UINT32>(o.desktop_width));
  freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, static_cast<UINT32>(o.desktop_height));
  freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, static_cast<UINT32>(o.color_depth));
  // Only TLS is offered, and certificates are neither ignored nor auto-accepted, so the library
  // hands certificates it cannot verify to VerifyCertificate.
  const std::pair<size_t, bool> flags[] = {
      {FreeRDP_TlsSecurity, true},
      {FreeRDP_NlaSecurity, false},
      {FreeRDP_RdpSecurity, false},
      {FreeRDP_IgnoreCertificate, false},
      {FreeRDP_AutoAcceptCertificate, false},
      {FreeRDP_SoftwareGdi, true},
      {FreeRDP_RemoteFxCodec, true},
      {FreeRDP_FastPathOutput, true},
      {FreeRDP_FrameMarkerCommandEnabled, true},
      {FreeRDP_SurfaceFrameMarkerEnabled, true},
      {FreeRDP_SupportErrorInfoPdu, true},
      {FreeRDP_AutoReconnectionEnabled, o.enable_auto_reconnect},
      {FreeRDP_RedirectDrives, o.redirect_drives},
      {FreeRDP_RedirectPrinters, o.redirect_printers},
      {FreeRDP_RedirectSerialPorts, o.redirect_ports},
      {FreeRDP_RedirectParallelPorts, o.redirect_ports},
      {FreeRDP_ConsoleSession, o.connect_to_server_console},
      {FreeRDP_SmartSizing, o.smart_sizing},
      {FreeRDP_Fullscreen, o.full_screen},
  };
  for (const auto& [id, value] : flags) freerdp_settings_set_bool(s, id, value);
  if (o.redirect_drives || o.redirect_printers || o.redirect_ports)
    freerdp_settings_set_bool(s, FreeRDP_DeviceRedirection, TRUE);
  return true;
}

bool FreeRdpBackend::Start(const RdpSettings& settings, RdpBackendEvents* events) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second Start while a connection runs is refused. After a disconnect, the old thread is
    // joined and the old instance freed before reuse.
    if (running_) return false;
  }
  Join();
  FreeInstance();
  settings_ = settings;
  events_ = events;
  channels_.Reset(settings_.virtual_channels);
  channels_.on_message = [events](const std::string& channel, std::string message) {
    events->OnChannelMessage(channel, std::move(message));
  };
  bool loop_ready = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    cert_refused_ = false;
    loop_ready = loop_.Reset();
  }
  // Made here, before the thread, so that Stop may reach the instance at any time.
  configured_ = loop_ready && Configure();
  thread_ = std::thread([this] { Run(); });
  return true;
}

void FreeRdpBackend::Run() {
  events_->OnConnecting();
  DisconnectFacts facts;
  facts.through_tunnel = settings_.through_tunnel;
  bool ok = configured_;
  gdi_failed_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A Stop that came before the thread started skips the connect, and the end counts as a local
    // request.
    if (loop_.stopped()) ok = false, facts.local_request = true;
  }
  if (ok) ok = freerdp_connect(instance_);
  if (ok) {
    facts.was_connected = true;
    events_->OnConnected();
    loop_.Run(instance_, [this] { TakePicture(); });
  }
  if (instance_ != nullptr && instance_->context != nullptr) {
    facts.last_error = freerdp_get_last_error(instance_->context);
    facts.error_info = freerdp_error_info(instance_);
    UINT64 in = 0, out = 0, in_packets = 0, out_packets = 0;
    freerdp_get_stats(instance_->context->rdp, &in, &out, &in_packets, &out_packets);
    // Nothing ever came back. The library counts what it sent even when the TCP connect was
    // refused, so only the tunnel, whose listener always accepts, can tell a close from this.
    facts.closed_before_reply = !facts.was_connected && in == 0;
    if (facts.was_connected) freerdp_disconnect(instance_);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused certificate makes the end a local request, so MakeDisconnectReason gives kLocal.
    if (loop_.stopped() || cert_refused_) facts.local_request = true;
    channels_.CloseAll();
    running_ = false;
  }
  // The fatal error is reported before the disconnect reason.
  if (!configured_)
    events_->OnFatalError(2, "There is not enough memory to set up the connection.");
  else if (gdi_failed_)
    events_->OnFatalError(7, "The picture of the remote desktop could not be set up.");
  events_->OnDisconnected(MakeDisconnectReason(facts));
}

void FreeRdpBackend::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stop does nothing once Run has cleared running_.
  if (!running_) return;
  loop_.Stop();
  if (instance_ != nullptr && instance_->context != nullptr) freerdp_abort_connect(instance_);
}

void FreeRdpBackend::Join() {
  // Join is skipped on the connection thread itself, where joining would throw.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

unsigned FreeRdpBackend::VerifyCertificate(const char* common_name, const char* subject,
                                           const char* issuer, const char* fingerprint) {
  constexpr unsigned kRefuse = 0, kForThisConnection = 2;
  // Without a store, every certificate is accepted for this connection only. Return value 0
  // refuses and 2 accepts once.
  if (settings_.certificate_store.empty()) return kForThisConnection;
  CertificateQuestion q;
  // The target is the certificate name when one is given, else the server name.
  q.target = settings_.certificate_name.empty() ? settings_.server : settings_.certificate_name;
  q.common_name = Text(common_name);
  q.subject = Text(subject);
  q.issuer = Text(issuer);
  q.fingerprint = Text(fingerprint);
  KnownCertificates known(settings_.certificate_store / "known_targets");
  // Only a fingerprint that differs from the remembered one goes to the events; any other verdict
  // is accepted.
  if (known.Check(q.target, q.fingerprint, &q.known_fingerprint) !=
      KnownCertificates::Verdict::kChanged)
    return kForThisConnection;
  if (!events_->OnCertificateChanged(q)) {
    std::lock_guard<std::mutex> lock(mutex_);
    cert_refused_ = true;
    return kRefuse;
  }
  // Accepted once: it is the target's certificate from now on.
  known.Remember(q.target, q.fingerprint);
  return kForThisConnection;
}

bool FreeRdpBackend::LoadChannels(rdpChannels* channels, rdpSettings* settings) {
  return channels_.Load(channels, settings);
}

void FreeRdpBackend::OnPaint(QRect drawn) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Rectangles accumulate as a union until TakePicture takes them.
  drawn_ |= drawn;
  picture_dirty_ = true;
}

void FreeRdpBackend::OnSessionInfo() { events_->OnLoginComplete(); }

void FreeRdpBackend::TakePicture() {
  rdpGdi* gdi = instance_->context->gdi;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing is copied when no paint happened since the last picture.
    if (gdi == nullptr || gdi->primary_buffer == nullptr || !picture_dirty_) return;
    picture_dirty_ = false;
    // BGRX in memory is Qt's RGB32 on a little-endian machine.
    picture_ =
        QImage(gdi->primary_buffer, static_cast<int>(gdi->width), static_cast<int>(gdi->height),
               static_cast<int>(gdi->stride), QImage::Format_RGB32)
            .copy();
    picture_changed_ |= drawn_;
    drawn_ = QRect();
  }
  events_->OnFrame();
}

QImage FreeRdpBackend::CopyPicture(QRect* changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  *changed = std::exchange(picture_changed_, QRect());
  return picture_;
}

bool FreeRdpBackend::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tasks are refused once Run has finished, so no task reaches a freed or stale instance.
  if (!running_) return false;
  return loop_.Post(std::move(task));
}

void FreeRdpBackend::SendKeyboard(uint16_t flags, uint16_t scancode) {
  // The task runs on the connection thread inside loop_.
  Post([this, flags, scancode] {
    freerdp_input_send_keyboard_event(instance_->input, flags, scancode);
  });
}

void FreeRdpBackend::SendMouse(uint16_t flags, uint16_t x, uint16_t y) {
  Post([this, flags, x, y] { freerdp_input_send_mouse_event(instance_->input, flags, x, y); });
}

bool FreeRdpBackend::SendOnVirtualChannel(const std::string& channel, const std::string& message) {
  std::function<void()> write = channels_.WriteTask(channel, message);
  // An empty task, such as one for an unknown channel, gives false without posting.
  return write && Post(std::move(write));
}

}  // namespace kavu::platform
