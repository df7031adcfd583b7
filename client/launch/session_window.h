#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "client/launch/connecting_window.h"
#include "client/launch/control_setup.h"
#include "client/launch/form_placement.h"
#include "client/launch/launch_settings.h"
#include "client/launch/seamless_display.h"
#include "client/launch/session_reuse.h"
#include "client/launch/status_panel.h"
#include "client/tunnel/tcp_rdp_daemon.h"
#include "platform/rdp/rdp_control.h"

class QStatusBar;

namespace kavu::client {

inline constexpr int kReconnectAttempts = 20;

// The message shown for a disconnect reason; empty for 2, which closes silently, and the
// unknown-error warning for a code the table does not hold.
struct DisconnectMessage {
  bool warning = false;
  std::string text;
};
DisconnectMessage DisconnectReasonMessage(int reason);
// The reasons that count as a dropped network connection, which is tried again.
bool IsConnectionDrop(int reason);

// What the session window needs of the rest of the client.
struct SessionWindowParts {
  platform::Registry* registry = nullptr;
  LaunchSettings settings;
  platform::RdpSettings control_settings;          // ControlSettings() of the launch
  std::unique_ptr<platform::IRdpBackend> backend;  // null: libfreerdp2
  // The tunnel, when the launch needs one: the settings the listener starts with.
  std::optional<TunnelSettings> tunnel;
  const RelayLog* relay_log = nullptr;
  bool interactive = false;
  // Dialogs: a message (warning or information), an error, the certificate question.
  std::function<void(bool warning, const std::string& text)> message;
  std::function<void(const std::string& text)> error;
  std::function<bool(const std::string& text)> ask_yes_no;
  std::function<bool(const std::string& name)> should_ask;
  // Ends the process at once.
  std::function<void(int code)> exit_now;
  // The window closed (interactive mode brings the configuration window back).
  std::function<void()> on_closed;
  std::function<void(const std::string&)> log;
  std::chrono::milliseconds reconnect_wait{2000};
  std::chrono::milliseconds tick{1000};
  SessionQueue::Timing reuse_timing;
};

// The one window of a launch that holds a remote session: the control, the seamless display,
// the session marks, reconnection and the end of the launch.
class SessionWindow : public QWidget {
 public:
  explicit SessionWindow(SessionWindowParts parts);
  ~SessionWindow() override;

  // Shows the window and connects (for a launch whose settings are complete).
  void Start();
  // A launch that ended while its file was read: the first tick shows the message and ends.
  void EndAtFirstTick();

  platform::IRdpControl& control() { return *control_; }
  SeamlessDisplay* display() { return display_.get(); }
  SessionQueue& queue() { return queue_; }
  TunnelShared& tunnel_shared() { return shared_; }
  bool reconnecting() const { return reconnecting_; }
  int reconnect_attempt() const { return reconnect_attempt_; }
  ConnectingWindow* connecting_window() const { return connecting_.get(); }
  QString status_text(int panel) const;
  StatusState status_state() const;
  const FormPlacement* placement() const { return placement_ ? &*placement_ : nullptr; }
  bool ended() const { return ended_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnConnecting();
  void OnConnected();
  void OnDisconnected(int reason);
  void OnFatalError(int code, const std::string& description);
  bool AskChangedCertificate(const platform::CertificateQuestion& question);
  // Ends the launch at once, without a message of the session's.
  void EndNow();
  void OnTick();
  void ConnectNow();
  void ShowConnecting(const QString& caption);
  void CloseConnecting();
  void EndSession(int reason);
  void SetStatus(StatusPanelIndex panel, const QString& text);
  void Log(const std::string& line) const {
    if (parts_.log) parts_.log(line);
  }

  SessionWindowParts parts_;
  platform::IRdpControl* control_ = nullptr;
  std::unique_ptr<SeamlessDisplay> display_;
  SessionQueue queue_;
  TunnelShared shared_;
  std::unique_ptr<TTCPRDPDaemon> daemon_;
  std::unique_ptr<ConnectingWindow> connecting_;
  QStatusBar* status_bar_ = nullptr;
  std::vector<StatusPanel*> panels_;
  std::optional<FormPlacement> placement_;
  QTimer tick_;
  int connecting_ticks_ = 0;
  bool reconnecting_ = false;
  int reconnect_attempt_ = 0;
  bool end_launch_ = false;
  bool ended_ = false;
};

}  // namespace kavu::client
