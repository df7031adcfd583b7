#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/x_capture.h"
#include "platform/desktop/x_input.h"
#include "platform/net/tcp_stream.h"
#include "platform/termsrv/frame_encoder.h"
#include "platform/termsrv/left_session_notice.h"
#include "platform/termsrv/logon_watchdog.h"
#include "platform/termsrv/server_certificate.h"
#include "platform/termsrv/session_manager.h"

typedef struct rdp_freerdp_peer freerdp_peer;

namespace kavu::platform {

// What every connection of one terminal server shares.
struct ConnectionShared {
  SessionManager* sessions = nullptr;
  CertificateFiles certificate;
  std::chrono::milliseconds logon_timeout{120000};
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds frame_interval{33};
  std::function<void(const std::string&)> log;
  // The slots before logon and the deadlines of their phases.
  LogonWatchdog* watchdog = nullptr;
  LeftSessionNotices left_session_notices;
};

// One client's RDP connection on a thread of its own: TLS security, Client Info and the logon
// at the capabilities exchange, then the session's desktop captured and sent, input played
// into it, until the client goes or the session ends.
class RdpConnection final : public SessionConnection {
 public:
  // `slot`: the connection's id with the watchdog, which it leaves when it ends.
  RdpConnection(const ConnectionShared& shared, TcpStream stream, uint64_t slot);
  ~RdpConnection() override;
  RdpConnection(const RdpConnection&) = delete;
  RdpConnection& operator=(const RdpConnection&) = delete;

  void Run();
  void RequestClose(CloseReason reason) override;
  void Show(uint32_t id, const AttachedSession& session, bool logged_on) override;
  bool finished() const { return finished_; }

  // The callbacks of the RDP library, reached through the peer's context.
  // `received` is the packet Client Info came in.
  void OnClientInfo(wStream* received);
  // The TLS handshake is done.
  void OnSecured();
  bool OnCapabilities();
  bool OnPostConnect();
  bool OnActivate();
  void OnKeyboard(uint16_t flags, uint16_t code);
  // A character typed as a UTF-16 code unit.
  void OnUnicode(uint16_t flags, uint16_t code);
  void OnMouse(uint16_t flags, uint16_t x, uint16_t y, bool extended);
  void OnRefresh() { full_refresh_ = true; }
  void OnSuppressOutput(bool allow);
  // A static channel the client joined, opened when a program of the session first asks for
  // it and closed with the connection; null when the client did not join a channel of exactly
  // that name or the channel is not the session's to open.
  void* OpenStaticChannel(const std::string& name);
  // Whether a chunk of a client's channel message goes on to the channel manager: a message
  // above the largest one a program can take is dropped as it comes, never held whole, and so
  // is one on a channel that is not `open`.
  bool TakesChannelChunk(uint16_t channel_id, size_t size, uint32_t flags, size_t total_size,
                         bool open);

 private:
  bool SetUpPeer();
  // Starts the session off the connection's thread: the client is activated meanwhile and sees
  // the desktop once it is there (Show).
  void StartSession(uint32_t id, std::shared_ptr<ChannelLink> link);
  // Grabs what the desktop reported damaged and sends what changed.
  void SendFrame();
  // An event for the capture's connection, made once per desktop shown; false without one.
  bool WatchCapture();
  void CloseCaptureEvent();
  // Takes up what the session last asked to be shown: a desktop, a session, the logon.
  bool ApplyShow();
  bool NoticeLogon();
  bool ShowDesktop(const std::string& display, const std::filesystem::path& authority,
                   bool logon_desktop);
  // Carries the programs' opens and writes to the client and the client's messages back.
  void ServiceChannels();
  // When the connection moves to another session, the client is told that what the session it
  // left showed on the notice's channel is gone.
  void RemoveShownWindows();

  const ConnectionShared& shared_;
  // The socket stays open beside the library's own descriptor of it until the connection ends,
  // so that the watchdog can shut it down from outside.
  TcpStream stream_;
  const uint64_t slot_;
  std::string address_;
  std::string who_;    // domain\user as the client gave them
  ClientInfo client_;  // from the capabilities exchange to the session's start
  std::mutex show_mutex_;
  struct PendingShow {
    uint32_t id;
    AttachedSession session;
    bool logged_on;
  };
  std::optional<PendingShow> show_;
  std::string display_;
  freerdp_peer* peer_ = nullptr;
  uint32_t session_id_ = 0;
  bool logged_on_ = false;
  bool logon_noticed_ = false;
  bool client_info_wiped_ = false;  // the library's copies of the password
  bool activated_ = false;
  bool suppressed_ = false;
  bool full_refresh_ = true;
  bool first_frame_pending_ = false;  // of the desktop shown last
  std::atomic<bool> close_requested_{false};
  std::atomic<int> close_reason_{-1};  // a CloseReason once a close is asked for
  std::atomic<bool> finished_{false};
  std::thread starter_;  // runs the session's start; joined before the connection leaves it
  std::unique_ptr<XCapture> capture_;
  void* capture_event_ = nullptr;  // readable when the desktop reports damage
  std::unique_ptr<XInput> input_;
  FrameEncoder encoder_;
  uint32_t encoded_width_ = 0;  // the size the encoder was made for
  uint32_t encoded_height_ = 0;
  std::chrono::steady_clock::time_point logon_deadline_;
  std::shared_ptr<SessionChannels> channels_;
  std::shared_ptr<ChannelLink> link_;
  void* channel_event_ = nullptr;  // set when the programs have sent something
  std::map<std::string, void*> static_channels_;
  std::unique_ptr<LeftSessionNotice> left_notice_;
  std::vector<char> channel_buffer_;
  struct ChannelIntake {
    size_t received = 0;    // of the client's message under way
    bool dropping = false;  // above the limit
    bool unopened = false;  // began while the channel was not open
  };
  std::map<uint16_t, ChannelIntake> intake_;
};

// The RDP error info that tells a client why its connection was closed.
uint32_t CloseErrorInfo(CloseReason reason);

// Once per process, before the first connection: the library's channel table and TLS, and its
// own log lines sent to `log` when given.
void InitializeRdpServerLibrary(std::function<void(const std::string&)> log = nullptr);

}  // namespace kavu::platform
