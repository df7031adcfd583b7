#include "platform/termsrv/rdp_connection.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/error.h>
#include <freerdp/freerdp.h>
#include <freerdp/input.h>
#include <freerdp/peer.h>
#include <freerdp/session.h>
#include <pthread.h>
#include <unistd.h>
#include <winpr/ssl.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>
#include <winpr/wtsapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/debug_log.h"
#include "platform/base/number.h"
#include "platform/base/text.h"
#include "platform/termsrv/connection_request.h"

// The RDP library's registry of its loggers is not safe across threads: a thread that names a
// logger for the first time grows the list while another may be reading it (the count goes up
// before the new entry is there). Each connection's thread names loggers as it first reaches
// a line of the library's (at a close, all at once): every lookup of the process takes its turn
// here before it reaches the library's own.
extern "C" wLog* WLog_Get(LPCSTR name) {
  using Get = wLog* (*)(LPCSTR);
  static const auto library_get = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "WLog_Get"));
  static std::recursive_mutex lookups;
  std::lock_guard<std::recursive_mutex> lock(lookups);
  return library_get != nullptr ? library_get(name) : nullptr;
}

namespace kavu::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The static channel that carries the dynamic ones, the channel manager's own.
constexpr char kDynamicChannelCarrier[] = "drdynvc";

// While the client has not taken all that was sent, the rest is pushed on this often.
constexpr auto kDrainRetry = std::chrono::milliseconds(10);

// Channel messages of the session's programs waiting for the client, at most.
constexpr size_t kChannelLinkCapacity = 64;

struct PeerContext {
  rdpContext base;
  RdpConnection* self;
  HANDLE vcm;
  psPeerReceiveChannelData receive;  // the channel manager's own
  psPeerLicenseCallback license;     // the library's own
};

RdpConnection* Self(freerdp_peer* peer) {
  return reinterpret_cast<PeerContext*>(peer->context)->self;
}
RdpConnection* Self(rdpContext* context) { return reinterpret_cast<PeerContext*>(context)->self; }

// The library keeps its channel managers in process-wide tables that it does not lock.
std::mutex& ChannelManagersMutex() {
  static std::mutex m;
  return m;
}

BOOL ContextNew(freerdp_peer*, rdpContext* context) {
  auto* c = reinterpret_cast<PeerContext*>(context);
  std::lock_guard<std::mutex> lock(ChannelManagersMutex());
  c->vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(context));
  if (c->vcm == nullptr || c->vcm == INVALID_HANDLE_VALUE) return FALSE;
  return TRUE;
}

void ContextFree(freerdp_peer*, rdpContext* context) {
  auto* c = reinterpret_cast<PeerContext*>(context);
  std::lock_guard<std::mutex> lock(ChannelManagersMutex());
  if (c->vcm != nullptr && c->vcm != INVALID_HANDLE_VALUE) WTSCloseServer(c->vcm);
  c->vcm = nullptr;
}

// The channel manager refuses data on a joined channel that no one has opened, and the
// connection would end: such data is dropped instead. Only a program of the session opens a
// static channel (see OpenStaticChannel); the manager opens its own dynamic-channel carrier.
BOOL ReceiveChannelData(freerdp_peer* peer, UINT16 channel_id, const BYTE* data, size_t size,
                        UINT32 flags, size_t total_size) {
  auto* c = reinterpret_cast<PeerContext*>(peer->context);
  if (c->receive == nullptr) return FALSE;
  const bool open = WTSChannelGetHandleById(peer, channel_id) != nullptr;
  if (!c->self->TakesChannelChunk(channel_id, size, flags, total_size, open)) return TRUE;
  return c->receive(peer, channel_id, data, size, flags, total_size);
}

// Licensing starts right after Client Info, before the library lets go of its packet.
LicenseCallbackResult License(freerdp_peer* peer, wStream* s) {
  auto* c = reinterpret_cast<PeerContext*>(peer->context);
  c->self->OnClientInfo(s);
  return c->license != nullptr ? c->license(peer, s) : LICENSE_CB_INTERNAL_ERROR;
}

// Under TLS security the library asks for a logon right after the handshake, with no identity
// yet: the credentials come with Client Info.
BOOL Logon(freerdp_peer* peer, SEC_WINNT_AUTH_IDENTITY*, BOOL) {
  Self(peer)->OnSecured();
  return TRUE;
}

BOOL Capabilities(freerdp_peer* peer) { return Self(peer)->OnCapabilities(); }
BOOL PostConnect(freerdp_peer* peer) { return Self(peer)->OnPostConnect(); }
BOOL Activate(freerdp_peer* peer) { return Self(peer)->OnActivate(); }
BOOL Synchronize(rdpInput*, UINT32) { return TRUE; }
BOOL Keyboard(rdpInput* input, UINT16 flags, UINT16 code) {
  Self(input->context)->OnKeyboard(flags, code);
  return TRUE;
}
BOOL Unicode(rdpInput* input, UINT16 flags, UINT16 code) {
  Self(input->context)->OnUnicode(flags, code);
  return TRUE;
}
BOOL Mouse(rdpInput* input, UINT16 flags, UINT16 x, UINT16 y) {
  Self(input->context)->OnMouse(flags, x, y, false);
  return TRUE;
}
BOOL ExtendedMouse(rdpInput* input, UINT16 flags, UINT16 x, UINT16 y) {
  Self(input->context)->OnMouse(flags, x, y, true);
  return TRUE;
}
BOOL RefreshRect(rdpContext* context, BYTE, const RECTANGLE_16*) {
  Self(context)->OnRefresh();
  return TRUE;
}
BOOL SuppressOutput(rdpContext* context, BYTE allow, const RECTANGLE_16*) {
  Self(context)->OnSuppressOutput(allow != 0);
  return TRUE;
}

}  // namespace

uint32_t CloseErrorInfo(CloseReason reason) {
  switch (reason) {
    case CloseReason::kLoggedOff:
      return ERRINFO_LOGOFF_BY_USER;
    case CloseReason::kDisconnected:
      return ERRINFO_RPC_INITIATED_DISCONNECT;
    case CloseReason::kUserDisconnect:
      return ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER;
    case CloseReason::kTakenOver:
      return ERRINFO_DISCONNECTED_BY_OTHER_CONNECTION;
    case CloseReason::kServerStop:
      return ERRINFO_RPC_INITIATED_LOGOFF;
    case CloseReason::kNoMemory:
      return ERRINFO_OUT_OF_MEMORY;
  }
  return ERRINFO_RPC_INITIATED_DISCONNECT;
}

namespace {

// Rotation of an RDP wheel event in notches: a 9-bit signed count of 120 per notch.
int WheelNotches(uint16_t flags) {
  int rotation = flags & 0xFF;
  if ((flags & PTR_FLAGS_WHEEL_NEGATIVE) != 0) rotation -= 0x100;
  int notches = rotation / 120;
  if (notches == 0) notches = rotation > 0 ? 1 : -1;
  return notches;
}

}  // namespace

void InitializeRdpServerLibrary(std::function<void(const std::string&)> log) {
  static std::once_flag once;
  std::call_once(once, [&log] {
    WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
    winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
    if (!log) return;
    // The library's own lines go to the server's log, where repeated ones are counted.
    static std::function<void(const std::string&)> library_log = std::move(log);
    wLog* root = WLog_GetRoot();
    // Its notes on every connection are left out unless asked for.
    if (std::getenv("WLOG_LEVEL") == nullptr) WLog_SetLogLevel(root, WLOG_WARN);
    if (!WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK)) return;
    static wLogCallbacks callbacks{};
    callbacks.message = [](const wLogMessage* m) -> BOOL {
      if (m->TextString != nullptr) library_log(std::string("rdp library: ") + m->TextString);
      return TRUE;
    };
    WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks);
  });
}

RdpConnection::RdpConnection(const ConnectionShared& shared, TcpStream stream, uint64_t slot)
    : shared_(shared), stream_(std::move(stream)), slot_(slot), address_(stream_.PeerAddress()) {
  if (shared_.left_session_notices) left_notice_ = shared_.left_session_notices();
}

RdpConnection::~RdpConnection() {
  if (channel_event_ != nullptr) CloseHandle(channel_event_);
  if (peer_ != nullptr) {
    // A client that went between Client Info and the capabilities left its password there.
    if (peer_->settings != nullptr) WipeSettingsSecrets(peer_->settings);
    freerdp_peer_context_free(peer_);
    freerdp_peer_free(peer_);
  }
}

void RdpConnection::RequestClose(CloseReason reason) {
  // The first reason stands: a session that ends after asking for a close does not change it.
  int none = -1;
  close_reason_.compare_exchange_strong(none, static_cast<int>(reason));
  close_requested_ = true;
  std::lock_guard<std::mutex> lock(show_mutex_);
  if (channel_event_ != nullptr) SetEvent(channel_event_);
}

void RdpConnection::Show(uint32_t id, const AttachedSession& session, bool logged_on) {
  std::lock_guard<std::mutex> lock(show_mutex_);
  show_ = PendingShow{id, session, logged_on};
  if (channel_event_ != nullptr) SetEvent(channel_event_);
}

bool RdpConnection::SetUpPeer() {
  // The library gets a descriptor of its own, which it closes.
  int fd = fcntl(stream_.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  peer_ = freerdp_peer_new(fd);
  if (peer_ == nullptr) {
    close(fd);
    return false;
  }
  std::strncpy(peer_->hostname, address_.c_str(), sizeof peer_->hostname - 1);
  peer_->ContextSize = sizeof(PeerContext);
  peer_->ContextNew = ContextNew;
  peer_->ContextFree = ContextFree;
  if (!freerdp_peer_context_new(peer_)) {
    freerdp_peer_free(peer_);
    peer_ = nullptr;
    return false;
  }
  auto* context = reinterpret_cast<PeerContext*>(peer_->context);
  context->self = this;
  context->receive = peer_->ReceiveChannelData;
  peer_->ReceiveChannelData = ReceiveChannelData;
  context->license = peer_->LicenseCallback;
  peer_->LicenseCallback = License;
  {
    std::lock_guard<std::mutex> lock(show_mutex_);
    channel_event_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  }
  if (channel_event_ == nullptr) return false;

  rdpSettings* settings = peer_->settings;
  if (!freerdp_settings_set_string(settings, FreeRDP_CertificateFile,
                                   shared_.certificate.certificate.c_str()) ||
      !freerdp_settings_set_string(settings, FreeRDP_PrivateKeyFile,
                                   shared_.certificate.private_key.c_str()))
    return false;
  settings->RdpSecurity = FALSE;
  settings->TlsSecurity = TRUE;
  settings->NlaSecurity = FALSE;
  settings->RemoteFxCodec = TRUE;
  settings->NSCodec = FALSE;
  settings->ColorDepth = 32;
  settings->SuppressOutput = TRUE;
  settings->RefreshRect = TRUE;
  settings->SurfaceFrameMarkerEnabled = TRUE;
  // Announced as the most RemoteFX may need; the client's own limit comes back in its
  // capabilities and bounds what is sent.
  settings->MultifragMaxRequestSize = 0xFFFFFF;

  peer_->Logon = Logon;
  peer_->Capabilities = Capabilities;
  peer_->PostConnect = PostConnect;
  peer_->Activate = Activate;
  // Clients may type characters that have no key here (unicode key events).
  settings->UnicodeInput = TRUE;
  peer_->input->SynchronizeEvent = Synchronize;
  peer_->input->KeyboardEvent = Keyboard;
  peer_->input->UnicodeKeyboardEvent = Unicode;
  peer_->input->MouseEvent = Mouse;
  peer_->input->ExtendedMouseEvent = ExtendedMouse;
  peer_->update->RefreshRect = RefreshRect;
  peer_->update->SuppressOutput = SuppressOutput;
  return peer_->Initialize(peer_) == TRUE;
}

void RdpConnection::Run() {
  // Named so that its wakes can be told from the server's other threads.
  pthread_setname_np(pthread_self(), "rdp-connection");
  logon_deadline_ = Clock::now() + shared_.logon_timeout;
  const Clock::time_point logon_deadline = logon_deadline_;
  DebugMark("logon", "connection from " + address_ + " accepted");
  // The watchdog closes a connection at its request deadline; the wait here ends a little
  // later at the latest.
  std::optional<uint32_t> protocols =
      PeekRequestedProtocols(stream_.fd(), shared_.request_timeout + std::chrono::seconds(1));
  if (!protocols) {
    if (!shared_.watchdog->Cut(slot_)) {
      shared_.log("connection from " + address_ + " closed: no RDP connection request");
    }
  } else {
    shared_.watchdog->Reached(slot_, LogonPhase::kHandshake);
    DebugMark("logon", "connection from " + address_ + ": its request is in");
    if ((*protocols & (kProtocolTls | kProtocolHybrid)) == 0) {
      // The library answers with a negotiation failure; the connection ends there.
      shared_.log("connection from " + address_ +
                  " refused: the client asks for neither TLS nor NLA security");
    }
    if (!SetUpPeer()) {
      shared_.log("connection from " + address_ + " failed to start");
    } else {
      HANDLE vcm = reinterpret_cast<PeerContext*>(peer_->context)->vcm;
      Clock::time_point next_frame = Clock::now();
      for (;;) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD count = peer_->GetEventHandles(peer_, handles, MAXIMUM_WAIT_OBJECTS - 3);
        if (count == 0) break;
        handles[count++] = WTSVirtualChannelManagerGetEventHandle(vcm);
        handles[count++] = channel_event_;
        // A frame is due only when the desktop reported damage (or is to be sent whole), and
        // then no sooner than the frame pace allows; until then its connection is watched.
        const bool damaged = capture_ && (full_refresh_ || capture_->Damaged());
        const bool due = damaged && activated_ && !suppressed_;
        if (capture_ && !damaged && WatchCapture()) handles[count++] = capture_event_;
        // Nothing else is waited for by the clock: an idle connection sleeps until the client,
        // a channel, the desktop or the session has something for it.
        std::optional<Clock::time_point> wake;
        auto wake_by = [&wake](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
        if (due) wake_by(next_frame);
        // Only reading is waited on: output the socket did not take is retried soon.
        if (peer_->IsWriteBlocked != nullptr && peer_->IsWriteBlocked(peer_)) {
          if (peer_->DrainOutputBuffer(peer_) < 0) break;
          if (peer_->IsWriteBlocked(peer_)) wake_by(Clock::now() + kDrainRetry);
        }
        if (!logged_on_) wake_by(logon_deadline);
        DWORD ms = INFINITE;
        if (wake) {
          auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
          ms = static_cast<DWORD>(std::clamp<int64_t>(wait.count(), 0, INFINITE - 1));
        }
        if (WaitForMultipleObjects(count, handles, FALSE, ms) == WAIT_FAILED) break;
        // Whatever set it before this is taken up below; a later set wakes the next wait.
        ResetEvent(channel_event_);
        if (!peer_->CheckFileDescriptor(peer_)) break;
        if (!WTSVirtualChannelManagerCheckFileDescriptor(vcm)) break;
        if (!ApplyShow()) break;
        // The link waits for the session's channels, which come with its first Show.
        if (link_ && channels_) ServiceChannels();
        if (close_requested_) {
          // A session that could not start has no reason to give.
          if (close_reason_.load() >= 0) {
            freerdp_set_error_info(peer_->context->rdp,
                                   CloseErrorInfo(static_cast<CloseReason>(close_reason_.load())));
          }
          peer_->Close(peer_);
          break;
        }
        if (!logged_on_ && Clock::now() >= logon_deadline) {
          shared_.log("connection from " + address_ + " closed: no logon within " +
                      std::to_string(shared_.logon_timeout.count() / 1000) + " s");
          freerdp_set_error_info(peer_->context->rdp, ERRINFO_LOGON_TIMEOUT);
          peer_->Close(peer_);
          break;
        }
        const Clock::time_point now = Clock::now();
        if (activated_ && !suppressed_ && capture_ && now >= next_frame &&
            (full_refresh_ || capture_->Damaged())) {
          // At most the frame rate: a frame that keeps up stays on the rate's beat (the time
          // it takes is not added), one after a pause starts the beat anew.
          next_frame = now - next_frame < shared_.frame_interval
                           ? next_frame + shared_.frame_interval
                           : now + shared_.frame_interval;
          SendFrame();
        }
      }
      CloseCaptureEvent();
      if (channels_) channels_->Detach(link_);
      for (auto& [name, h] : static_channels_) WTSVirtualChannelClose(h);
      static_channels_.clear();
      peer_->Disconnect(peer_);
    }
  }
  capture_.reset();
  input_.reset();
  // A start under way finishes first: the session it made is then left as any other.
  if (starter_.joinable()) starter_.join();
  if (session_id_ != 0) shared_.sessions->Detach(session_id_, this);
  const auto reason = static_cast<CloseReason>(close_reason_.load());
  if (logged_on_ && reason != CloseReason::kLoggedOff && reason != CloseReason::kServerStop) {
    shared_.log("session " + std::to_string(session_id_) + " disconnected from " + address_);
  }
  shared_.watchdog->Forget(slot_);
  stream_.Close();
  finished_ = true;
}

void RdpConnection::OnClientInfo(wStream* received) {
  if (client_info_wiped_) return;
  client_info_wiped_ = true;
  const auto start = std::chrono::steady_clock::now();
  WipeClientInfoBuffers(peer_->settings, received);
  DebugMark("logon", "connection from " + address_ + ": Client Info wiped in " +
                         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count()) +
                         " us");
}
void RdpConnection::OnSecured() {
  DebugMark("logon", "connection from " + address_ + " secured");
  shared_.watchdog->Reached(slot_, LogonPhase::kClientInfo);
}

bool RdpConnection::OnCapabilities() {
  if (session_id_ != 0) return TRUE;
  shared_.watchdog->Reached(slot_, LogonPhase::kLogon);
  DebugMark("logon", "connection from " + address_ + ": capabilities");
  TakeClientInfo(peer_->settings, address_, &client_);
  who_ = (client_.domain.empty() ? "" : client_.domain + "\\") + client_.user;
  session_id_ = shared_.sessions->Open(client_);
  std::optional<DesktopSize> size = shared_.sessions->Size(session_id_);
  if (!size) return FALSE;
  peer_->settings->DesktopWidth = size->width;
  peer_->settings->DesktopHeight = size->height;
  return TRUE;
}

bool RdpConnection::OnPostConnect() {
  // A client that reactivates has its session already.
  if (starter_.joinable() || link_) return TRUE;
  void* event = channel_event_;
  link_ = std::make_shared<ChannelLink>(kChannelLinkCapacity, [event] { SetEvent(event); });
  // The encoder for the client's size and codecs is made now, while the client waits for its
  // activation anyway: it takes a while, and the first desktop shown should not wait for it.
  rdpSettings* settings = peer_->settings;
  if (!encoder_.Reset(peer_->context, settings->DesktopWidth, settings->DesktopHeight)) {
    return FALSE;
  }
  encoded_width_ = settings->DesktopWidth;
  encoded_height_ = settings->DesktopHeight;
  // The client is activated now; until the session's desktop is up it gets no frames and its
  // input goes nowhere.
  starter_ = std::thread([this, id = session_id_, link = link_] { StartSession(id, link); });
  return TRUE;
}

void RdpConnection::StartSession(uint32_t id, std::shared_ptr<ChannelLink> link) {
  std::string error;
  // The desktop comes through Show, from the session, once its host runs.
  if (shared_.sessions->Attach(id, this, std::move(link), client_, &error, logon_deadline_)) return;
  shared_.log("session " + std::to_string(id) + " cannot start: " + error);
  close_requested_ = true;
  std::lock_guard<std::mutex> lock(show_mutex_);
  if (channel_event_ != nullptr) SetEvent(channel_event_);
}

bool RdpConnection::ShowDesktop(const std::string& display, const std::filesystem::path& authority,
                                bool logon_desktop) {
  if (display == display_ && capture_) return true;
  const bool first = display_.empty();
  std::string error;
  std::unique_ptr<XCapture> capture = XCapture::Open(display, &error, authority);
  std::unique_ptr<XInput> input;
  if (capture) input = XInput::Open(display, &error, authority);
  if (!capture || !input) {
    shared_.log("session " + std::to_string(session_id_) + ": " + error);
    return false;
  }
  CloseCaptureEvent();
  capture_ = std::move(capture);
  input_ = std::move(input);
  display_ = display;
  rdpSettings* settings = peer_->settings;
  const auto width = static_cast<uint32_t>(capture_->width());
  const auto height = static_cast<uint32_t>(capture_->height());
  // A Winlogon desktop smaller than the client's stands at its top left; any other desktop
  // gives the client its size.
  const bool inside =
      logon_desktop && width <= settings->DesktopWidth && height <= settings->DesktopHeight;
  const bool resized =
      !inside && (settings->DesktopWidth != width || settings->DesktopHeight != height);
  if (resized) {
    settings->DesktopWidth = width;
    settings->DesktopHeight = height;
    peer_->update->DesktopResize(peer_->update->context);
  }
  if (resized || !encoder_.ready() || encoded_width_ != width || encoded_height_ != height) {
    if (!encoder_.Reset(peer_->context, width, height)) return false;
    encoded_width_ = width;
    encoded_height_ = height;
  }
  full_refresh_ = true;
  first_frame_pending_ = true;
  if (first) {
    // The session's user is the one its logon names; the client's may be another.
    shared_.log("session " + std::to_string(session_id_) + " from " + address_ +
                " (the client names " + (who_.empty() ? "no user" : who_) + ") shows " + display_ +
                " (" + std::to_string(width) + "x" + std::to_string(height) + ", " +
                (encoder_.remote_fx() ? "RemoteFX" : "planar") + ")");
  }
  return true;
}

bool RdpConnection::ApplyShow() {
  std::optional<PendingShow> show;
  {
    std::lock_guard<std::mutex> lock(show_mutex_);
    show.swap(show_);
  }
  if (!show) return NoticeLogon();
  if (show->id != session_id_) {
    // Moved to another session: what the one left behind showed is gone from this client.
    RemoveShownWindows();
    session_id_ = show->id;
  }
  if (show->session.channels && show->session.channels != channels_) {
    channels_ = show->session.channels;
    // The session's programs that already hold channels hear from this client as well.
    for (const std::string& name : channels_->OpenChannels()) OpenStaticChannel(name);
  }
  if (show->logged_on && !logged_on_) {
    logged_on_ = true;
    shared_.watchdog->Reached(slot_, LogonPhase::kLoggedOn);
  }
  if (!NoticeLogon()) return false;
  if (show->session.display.empty()) return true;
  return ShowDesktop(show->session.display, show->session.authority, show->session.logon_desktop);
}

bool RdpConnection::NoticeLogon() {
  // Once the user is logged on and the client takes data: its logon-complete event.
  if (!logged_on_ || !activated_ || logon_noticed_) return true;
  logon_noticed_ = true;
  rdpUpdate* update = peer_->update;
  if (update->SaveSessionInfo == nullptr) return true;
  return update->SaveSessionInfo(update->context, INFO_TYPE_LOGON_PLAIN_NOTIFY, nullptr);
}

bool RdpConnection::OnActivate() {
  if (!activated_) DebugMark("logon", "session " + std::to_string(session_id_) + " activated");
  activated_ = true;
  full_refresh_ = true;
  return TRUE;
}

void RdpConnection::OnKeyboard(uint16_t flags, uint16_t code) {
  if (input_) input_->Key(code & 0xFF, flags);
}

void RdpConnection::OnUnicode(uint16_t flags, uint16_t code) {
  if (input_) input_->Unicode(code, flags);
}

void RdpConnection::OnMouse(uint16_t flags, uint16_t x, uint16_t y, bool extended) {
  if (!input_) return;
  if (!extended && (flags & (PTR_FLAGS_WHEEL | PTR_FLAGS_HWHEEL)) != 0) {
    // Positive turns go up and, for the horizontal wheel, to the right.
    input_->Wheel(WheelNotches(flags), (flags & PTR_FLAGS_HWHEEL) != 0);
    return;
  }
  input_->MouseMove(x, y);
  if (extended) {
    const bool down = (flags & PTR_XFLAGS_DOWN) != 0;
    if ((flags & PTR_XFLAGS_BUTTON1) != 0) input_->Button(MouseButton::kX1, down);
    if ((flags & PTR_XFLAGS_BUTTON2) != 0) input_->Button(MouseButton::kX2, down);
    return;
  }
  const bool down = (flags & PTR_FLAGS_DOWN) != 0;
  if ((flags & PTR_FLAGS_BUTTON1) != 0) input_->Button(MouseButton::kLeft, down);
  if ((flags & PTR_FLAGS_BUTTON2) != 0) input_->Button(MouseButton::kRight, down);
  if ((flags & PTR_FLAGS_BUTTON3) != 0) input_->Button(MouseButton::kMiddle, down);
}

void RdpConnection::OnSuppressOutput(bool allow) {
  suppressed_ = !allow;
  if (allow) full_refresh_ = true;
}

bool RdpConnection::WatchCapture() {
  if (capture_event_ == nullptr) {
    capture_event_ = CreateFileDescriptorEvent(nullptr, TRUE, FALSE, capture_->fd(), WINPR_FD_READ);
  }
  return capture_event_ != nullptr;
}

void RdpConnection::CloseCaptureEvent() {
  if (capture_event_ != nullptr) CloseHandle(capture_event_);
  capture_event_ = nullptr;
}

void RdpConnection::SendFrame() {
  std::vector<CaptureRect> changed;
  std::string error;
  // A whole frame is read whole: whatever damage may have been missed is made good.
  if (full_refresh_) capture_->RefreshAll();
  const uint64_t grabs = capture_->grabs();
  if (!capture_->GrabDamaged(&changed, &error)) {
    // The desktop is gone: the session cannot go on.
    if (!close_requested_) {
      shared_.log("session " + std::to_string(session_id_) + " lost its desktop: " + error);
      shared_.sessions->LogOff(session_id_);
    }
    return;
  }
  if (capture_->grabs() != grabs && DebugEnabled("capture")) {
    DebugLog("capture", "session " + std::to_string(session_id_) + " grabbed " + display_ + ": " +
                            std::to_string(changed.size()) + " changed");
  }
  if (full_refresh_) {
    full_refresh_ = false;
    changed = {{0, 0, capture_->width(), capture_->height()}};
  }
  if (!encoder_.Send(capture_->pixels(), static_cast<size_t>(capture_->stride()), changed)) {
    DebugLog("termsrv", "session " + std::to_string(session_id_) + ": a frame was not sent");
  } else if (first_frame_pending_) {
    first_frame_pending_ = false;
    DebugMark("logon", "session " + std::to_string(session_id_) + ": first frame of " + display_);
  }
}

}  // namespace kavu::platform

namespace kavu::platform {

void* RdpConnection::OpenStaticChannel(const std::string& name) {
  auto it = static_channels_.find(name);
  if (it != static_channels_.end()) return it->second;
  // The library finds a joined channel by a prefix of its name: only the channel of exactly
  // this name is opened, never the channel manager's own, never one with a handle already.
  const UINT16 id = WTSChannelGetId(peer_, name.c_str());
  const char* joined = id == 0 ? nullptr : WTSChannelGetName(peer_, id);
  if (joined == nullptr || name != joined || EqualsNoCase(name, kDynamicChannelCarrier) ||
      WTSChannelGetHandleById(peer_, id) != nullptr)
    return nullptr;
  HANDLE vcm = reinterpret_cast<PeerContext*>(peer_->context)->vcm;
  HANDLE h = WTSVirtualChannelOpen(vcm, WTS_CURRENT_SESSION, const_cast<LPSTR>(name.c_str()));
  if (h == nullptr) return nullptr;
  static_channels_[name] = h;
  return h;
}

void RdpConnection::ServiceChannels() {
  std::deque<ChannelRequest> requests = link_->TakeAll();
  for (ChannelRequest& r : requests) {
    void* h = OpenStaticChannel(r.channel);
    if (r.kind == ChannelRequest::Kind::kOpen) {
      channels_->OpenResult(r.handle,
                            h != nullptr ? ChannelStatus::kOk : ChannelStatus::kNotJoined);
      continue;
    }
    ULONG written = 0;
    if (h == nullptr ||
        !WTSVirtualChannelWrite(h, r.data.data(), static_cast<ULONG>(r.data.size()), &written)) {
      shared_.log("session " + std::to_string(session_id_) + ": a message on " + r.channel +
                  " could not be sent to the client");
    } else if (left_notice_ && r.channel == left_notice_->channel() &&
               r.source == channels_.get()) {
      left_notice_->Note(r.data);
    }
  }
  if (!requests.empty()) channels_->Wake();

  for (auto& [name, h] : static_channels_) {
    for (;;) {
      // The channel manager joins the client's chunks into one message but hands it out in
      // pieces as large as the reader's buffer: ask for its length first (a null buffer leaves
      // it queued) and take it whole.
      ULONG n = 0;
      if (!WTSVirtualChannelRead(h, 0, nullptr, 0, &n)) break;
      // An empty message still needs a buffer to be taken off the queue.
      channel_buffer_.resize(std::max<size_t>(n, 1));
      ULONG got = 0;
      if (!WTSVirtualChannelRead(h, 0, channel_buffer_.data(),
                                 static_cast<ULONG>(channel_buffer_.size()), &got))
        break;
      channels_->Deliver(name, std::string(channel_buffer_.data(), got));
    }
  }
}

void RdpConnection::RemoveShownWindows() {
  if (!left_notice_) return;
  std::vector<std::string> messages = left_notice_->Leave();
  void* h = messages.empty() ? nullptr : OpenStaticChannel(std::string(left_notice_->channel()));
  if (h == nullptr) return;
  for (std::string& m : messages) {
    ULONG written = 0;
    WTSVirtualChannelWrite(h, m.data(), static_cast<ULONG>(m.size()), &written);
  }
}

bool RdpConnection::TakesChannelChunk(uint16_t channel_id, size_t size, uint32_t flags,
                                      size_t total_size, bool open) {
  ChannelIntake& in = intake_[channel_id];
  if ((flags & CHANNEL_FLAG_FIRST) != 0) in = {0, total_size > kMaxChannelMessage, false};
  // A message that began while no program had the channel is not taken in part.
  if (!open || ((flags & CHANNEL_FLAG_FIRST) == 0 && in.received == 0)) in.unopened = true;
  in.received += size;
  // What a client sends is counted, not only what it announces.
  if (in.received > kMaxChannelMessage) in.dropping = true;
  const bool take = !in.dropping && !in.unopened;
  if ((flags & CHANNEL_FLAG_LAST) != 0) {
    if (in.dropping) {
      const char* name = WTSChannelGetName(peer_, channel_id);
      shared_.log("session " + std::to_string(session_id_) + ": a message of " +
                  std::to_string(std::max(in.received, total_size)) + " bytes on " +
                  (name != nullptr ? name : "?") + " is above the " +
                  std::to_string(kMaxChannelMessage) + "-byte limit and was dropped");
    }
    in = {};
  }
  return take;
}

}  // namespace kavu::platform
