/*
 * Runs one remote desktop session in a top-level window that hosts the RDP control, either
 * seamless (frameless, masked by SeamlessDisplay) or fixed with a five-panel status bar. Start
 * sets up the optional relay tunnel, places and shows the window and connects; the control's
 * callbacks then drive the status text, certificate questions, reconnection and the end of the
 * session. A repeating tick writes the session-reuse mark, services queued start requests and ends
 * the launch when end_launch_ or the shared tunnel state asks for it. Every ending path clears the
 * reuse mark, so that later launches do not queue work for a session that is gone.
 */
#include "client/launch/session_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>
#include <array>
#include <utility>

#include "client/tunnel/relay_tunnel.h"
#include "platform/base/text.h"
#include "platform/rdp/disconnect_reason.h"

namespace kavu::client {
namespace {

struct Reason {
  int code;
  const char* text;
};
// Codes are matched by linear search; several codes share a text.
constexpr std::array<Reason, 32> kReasons = {{
    {0, "No information is available."},
    {1, "Local disconnection. This is not an error code."},
    {2, "Remote disconnection by user. This is not an error code."},
    {3, "Remote disconnection by server. This is not an error code."},
    {260, "DNS name lookup failure."},
    {262, "Out of memory."},
    {264, "Connection timed out."},
    {516, "WinSock socket connect failure."},
    {518, "Out of memory."},
    {520, "Host not found error."},
    {772, "WinSock send call failure."},
    {774, "Out of memory."},
    {776, "Invalid IP address specified."},
    {1028, "WinSock recv call failure."},
    {1030, "Invalid security data."},
    {1032, "Internal error."},
    {1286, "Invalid encryption method specified."},
    {1288, "DNS lookup failed."},
    {1540, "GetHostByName call failed."},
    {1542, "Invalid server security data."},
    {1544, "Internal timer error."},
    {1796, "Timeout occurred."},
    {1798, "Failed to unpack server certificate."},
    {2052, "Bad IP address specified."},
    {2056, "Internal security error."},
    {2308, "Socket closed."},
    {2310, "Internal security error."},
    {2312, "Licensing timeout."},
    {2566, "Internal security error."},
    {2822, "Encryption error."},
    {3078, "Decryption error."},
    {3334,
     "The Kavu relay refused connection to the specified target server.  Ensure your "
     "administrator has set it up in the relay."},
}};

// Ticks after which the tick closes a connecting window that is still open, whether or not the
// first region arrived.
constexpr int kConnectingTickLimit = 90;

}  // namespace

DisconnectMessage DisconnectReasonMessage(int reason) {
  // Reason 2 gives an empty message, so EndSession shows nothing; a listed code gives a
  // non-warning message, and an unlisted one, say 9999, gives a warning ending in "Return code =
  // 9999".
  if (reason == 2) return {};
  for (const Reason& r : kReasons)
    if (r.code == reason) return {false, r.text};
  return {true, "Remote connection disconnected with unknown\r\nerror.  Return code = " +
                    std::to_string(reason)};
}

bool IsConnectionDrop(int reason) {
  namespace r = platform::reason;
  // These reasons start the reconnection loop in OnDisconnected instead of ending the session.
  return reason == r::kSocketClosed || reason == r::kTimeout || reason == r::kConnectionLost ||
         reason == r::kSendFailure;
}

SessionWindow::SessionWindow(SessionWindowParts parts)
    : QWidget(nullptr, parts.settings.seamless
                           ? Qt::Window | Qt::FramelessWindowHint | Qt::Tool
                           // A fixed window may be minimised but not maximised.
                           : Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                                 Qt::WindowCloseButtonHint),
      parts_(std::move(parts)),
      queue_(*parts_.registry, parts_.settings.server_name, parts_.reuse_timing) {
  setWindowTitle(QStringLiteral("SeamlessWindow"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The backend moves into the control, so parts_.backend is empty from here on.
  control_ = new platform::IRdpControl(this, std::move(parts_.backend));
  layout->addWidget(control_, 1);
  // The settings are copied before any Connect, which happens only from Start.
  control_->settings() = parts_.control_settings;
  control_->on_connecting = [this] { OnConnecting(); };
  control_->on_connected = [this] { OnConnected(); };
  control_->on_login_complete = [this] { SetStatus(kStatePanel, QStringLiteral("Logged on")); };
  control_->on_disconnected = [this](int reason) { OnDisconnected(reason); };
  control_->on_fatal_error = [this](int code, const std::string& description) {
    OnFatalError(code, description);
  };
  control_->on_certificate_changed = [this](const platform::CertificateQuestion& q) {
    return AskChangedCertificate(q);
  };
  control_->on_warning = [this](int code) {
    if (parts_.message)
      parts_.message(true, "Kavu Client - Warning Code = " + std::to_string(code));
  };
  if (parts_.settings.seamless) {
    display_ = std::make_unique<SeamlessDisplay>(*this, *control_, parts_.log);
    // In seamless mode the connecting window stays until the session reports its first region.
    display_->on_first_region = [this] { CloseConnecting(); };
    control_->on_channel_received = [this](const std::string& channel, const std::string& data) {
      display_->Receive(channel, data);
    };
  } else {
    status_bar_ = new QStatusBar(this);
    int index = 0;
    // One panel per width, indexed 0 to 4 in this order; each paints from status_state when it
    // repaints.
    for (int width : {128, 72, 66, 50, 50}) {
      auto* panel = new StatusPanel(
          index++, width, [this] { return status_state(); }, status_bar_);
      status_bar_->addWidget(panel);
      panels_.push_back(panel);
    }
    layout->addWidget(status_bar_);
    setWindowTitle(QString::fromStdString("RDP - " + parts_.settings.server_name));
  }
  // Seamless mode has no status bar, so hidden placeholder panels keep SetStatus and status_text,
  // which use at(), valid for every panel index.
  if (panels_.empty())
    for (int i = 0; i < kStatusPanelCount; ++i)
      panels_.push_back(new StatusPanel(i, 0, nullptr, this)), panels_.back()->hide();
  // The tick already runs from construction, before Start, so an end set by EndAtFirstTick is
  // acted on at the first timeout.
  tick_.setInterval(parts_.tick);
  QObject::connect(&tick_, &QTimer::timeout, this, [this] { OnTick(); });
  tick_.start();
}

SessionWindow::~SessionWindow() {
  tick_.stop();
  // Only a fixed window that is still shown saves its position; closeEvent saves it too.
  if (placement_ && isVisible()) placement_->Save(pos());
  if (daemon_) daemon_->Stop();
}

QString SessionWindow::status_text(int panel) const { return panels_.at(panel)->text(); }

void SessionWindow::SetStatus(StatusPanelIndex panel, const QString& text) {
  panels_.at(panel)->setText(text);
}

StatusState SessionWindow::status_state() const {
  const LaunchSettings& s = parts_.settings;
  return {reconnecting_,    reconnect_attempt_, s.redirect_drives,          s.redirect_printers,
          s.redirect_ports, s.use_tls,          shared_.tls_verify_result()};
}

void SessionWindow::EndAtFirstTick() { end_launch_ = true; }

void SessionWindow::Start() {
  const LaunchSettings& s = parts_.settings;
  platform::RdpSettings& c = control_->settings();
  shared_.SetRelay(s.relay_address, s.relay_port);
  if (parts_.tunnel) {
    daemon_ = std::make_unique<TTCPRDPDaemon>(*parts_.tunnel, shared_, *parts_.relay_log);
    if (!StartRelayTunnel(*daemon_, shared_, &c)) return;  // the tick ends the launch
  }
  SetStatus(kRedirectionPanel, QStringLiteral("REDIRS"));
  if (s.use_tls) SetStatus(kSecurityPanel, QStringLiteral("SSL/TLS"));
  if (parts_.tunnel && parts_.tunnel->proxy.set()) SetStatus(kProxyPanel, QStringLiteral("HTTP"));
  // These bounds are refined below: seamless mode moves the window off screen, fixed mode resizes
  // it and may move it to a remembered position.
  setGeometry(s.window.left, s.window.top, s.window.width, s.window.height);
  if (s.seamless) {
    ShowConnecting(QStringLiteral("Connecting... Please wait..."));
    // Below the visible desktop until the first region brings it up.
    QScreen* screen = QGuiApplication::primaryScreen();
    // UpdateWindowRegion moves the window back to y 0 once a region comes.
    if (screen) move(0, screen->geometry().height());
    // Kept to monitor 0; its taskbar's pixels come off once.
    if (s.single_monitor_width != -1) resize(s.single_monitor_width, s.single_monitor_height - 32);
  } else {
    // The control holds the remote desktop at its own size (smart sizing would scale a smaller
    // one); the status bar comes below it and the frame is the window manager's.
    resize(s.fixed.width, s.fixed.height + status_bar_->sizeHint().height());
    // Only the position is remembered, per server and desktop size.
    placement_.emplace(*parts_.registry, PlacementSection(windowTitle().toStdString(),
                                                          s.fixed.width, s.fixed.height));
    std::vector<QRect> screens;
    for (QScreen* screen : QGuiApplication::screens()) screens.push_back(screen->geometry());
    // With no remembered position for any current screen, the window stays at the bounds from the
    // settings.
    if (std::optional<QPoint> kept = placement_->Restore(screens)) move(*kept);
  }
  show();
  ConnectNow();
}

void SessionWindow::ConnectNow() {
  // Each attempt, reconnections included, tells the tunnel to expect a new connection before the
  // control dials.
  if (daemon_) daemon_->ExpectConnection();
  // A refused Connect is only logged; the session goes on waiting for the control's callbacks or
  // the tick.
  if (!control_->Connect()) Log("Connect refused: a connection is still under way");
}

void SessionWindow::ShowConnecting(const QString& caption) {
  // Replacing an earlier connecting window deletes it, and the tick count starts again for the new
  // one.
  connecting_ = std::make_unique<ConnectingWindow>(nullptr, parts_.settings.use_tls,
                                                   parts_.tunnel && parts_.tunnel->proxy.set());
  connecting_->setWindowTitle(caption);
  connecting_->on_abort = [this] { EndNow(); };
  connecting_->show();
  connecting_ticks_ = 0;
}

void SessionWindow::CloseConnecting() {
  if (connecting_) connecting_->close();
  connecting_.reset();
}

void SessionWindow::OnConnecting() {
  // While reconnecting, the state panel keeps its attempt text instead.
  if (!reconnecting_) SetStatus(kStatePanel, QStringLiteral("Connecting"));
}

void SessionWindow::OnConnected() {
  reconnecting_ = false;
  reconnect_attempt_ = 0;
  shared_.SetReconnecting(false);
  // A seamless connecting window waits for the first region (or the tick limit).
  if (!parts_.settings.seamless) CloseConnecting();
  SetStatus(kStatePanel, QStringLiteral("Connected"));
  const LaunchSettings& s = parts_.settings;
  auto [relay_address, relay_port] = shared_.Relay();
  // The name the client actually dialled is the relay's when one is set, else the server's.
  std::string dialled = !relay_address.empty() ? relay_address : s.server_name;
  std::string certificate_name = shared_.certificate_name();
  SetStatus(kServerPanel, QString::fromStdString(s.server_name));
  if (s.use_tls && !relay_address.empty())
    SetStatus(kServerPanel,
              QString::fromStdString("Host:" + s.server_name + "  via  Relay:" + certificate_name));
  // Asked only for a tunnelled connection whose certificate name differs case-insensitively from
  // the dialled name, and only if should_ask is absent or allows the key "certificate|dialled";
  // with no ask_yes_no the connection goes on.
  if (!certificate_name.empty() && !platform::EqualsNoCase(certificate_name, dialled) &&
      control_->settings().through_tunnel &&
      (!parts_.should_ask || parts_.should_ask(certificate_name + "|" + dialled))) {
    std::string question =
        "The name on the SSL certificate issued by the remote Kavu RDP relay does not match the "
        "name you connected to.\r\n\nName on cert: " +
        certificate_name + "\r\nConnected to: " + dialled +
        "\r\n\nDo you wish to continue with this connection ?";
    if (parts_.ask_yes_no && !parts_.ask_yes_no(question)) {
      EndNow();
      return;
    }
  }
  // The panels repaint so the security panel picks up the TLS verification result.
  for (StatusPanel* panel : panels_) panel->update();
  connecting_ticks_ = 0;
  // Restarts a tick that was stopped, as OnFatalError does.
  if (!tick_.isActive()) tick_.start();
}

bool SessionWindow::AskChangedCertificate(const platform::CertificateQuestion& q) {
  std::string question = "The certificate of the remote computer " + q.target +
                         " is not the one it showed before.\r\n\nIssued to: " + q.common_name +
                         "\r\nIssued by: " + q.issuer + "\r\nFingerprint now: " + q.fingerprint +
                         "\r\nFingerprint before: " + q.known_fingerprint +
                         "\r\n\nDo you wish to continue with this connection ?";
  // Without an ask_yes_no function the changed certificate is refused.
  if (parts_.ask_yes_no && parts_.ask_yes_no(question)) return true;
  // As with a relay certificate for another name: a no ends the launch at once.
  EndNow();
  return false;
}

void SessionWindow::EndNow() {
  ended_ = true;
  tick_.stop();  // no tick writes the mark again
  queue_.ClearSessionMarker();
  CloseConnecting();
  // Exit code 0 on every path through here, including a refused certificate.
  if (parts_.exit_now) parts_.exit_now(0);
}

void SessionWindow::OnFatalError(int code, const std::string& description) {
  // No mark is kept for a session that is lost; the window stays until the disconnection.
  tick_.stop();
  queue_.ClearSessionMarker();
  if (parts_.message)
    parts_.message(true, "A fatal error has caused an unexpected session termination\r\nCode " +
                             std::to_string(code) + "  Desc: " + description);
}

void SessionWindow::OnDisconnected(int reason) {
  Log("Disconnected, reason " + std::to_string(reason));
  if (ended_) return;  // the launch was already ended, with its own word
  // On the first drop attempt is set to 1 and the increment below makes it 2, so the first retry
  // reads "Reconnection attempt 2 of" kReconnectAttempts; once the count passes kReconnectAttempts
  // the launch ends.
  if (!reconnecting_ && IsConnectionDrop(reason)) {
    if (display_) {
      display_->Clear();
      // Nothing of the old session shows while it comes back.
      setMask(QRegion(0, 0, 1, 1));
      hide();
      ShowConnecting(QStringLiteral("Reconnection attempt 1"));
    }
    reconnecting_ = true;
    reconnect_attempt_ = 1;
    shared_.SetReconnecting(true);
  }
  // Every later disconnection while reconnecting counts one attempt, whatever its reason.
  if (reconnecting_) {
    ++reconnect_attempt_;
    if (reconnect_attempt_ > kReconnectAttempts) {
      CloseConnecting();
      if (parts_.error)
        parts_.error("Reconnection failed after " + std::to_string(kReconnectAttempts) +
                     " attempts");
      EndNow();
      return;
    }
    QString text = QStringLiteral("Reconnection attempt %1 of %2")
                       .arg(reconnect_attempt_)
                       .arg(kReconnectAttempts);
    if (connecting_)
      connecting_->setWindowTitle(text);
    else
      SetStatus(
          kStatePanel,
          QStringLiteral("Reconnecting %1 of %2").arg(reconnect_attempt_).arg(kReconnectAttempts));
    // Through the tunnel too: a relay that is down is not hammered.
    QTimer::singleShot(parts_.reconnect_wait, this, [this] {
      // ended_ is checked again because the launch may have ended during the wait; Qt drops the
      // single shot if this window is destroyed first.
      if (!ended_) ConnectNow();
    });
    return;
  }
  // Reached only for a reason that is not a drop, while not reconnecting.
  EndSession(reason);
}

void SessionWindow::EndSession(int reason) {
  CloseConnecting();
  queue_.ClearSessionMarker();
  if (daemon_) daemon_->Stop();
  // The tunnel's own failure is the real error: the tick shows it once.
  if (shared_.end_launch()) {
    end_launch_ = true;
    return;
  }
  DisconnectMessage m = DisconnectReasonMessage(reason);
  // Reason 2 shows no message.
  if (!m.text.empty() && parts_.message) parts_.message(m.warning, m.text);
  // Set before close so that later disconnection callbacks return at once.
  ended_ = true;
  close();
}

void SessionWindow::OnTick() {
  // The tick stops itself while it works and restarts at the end, so a modal error dialog or slow
  // registry call cannot stack ticks; the end branch returns without restarting.
  tick_.stop();
  if (end_launch_ || shared_.end_launch()) {
    queue_.ClearSessionMarker();
    std::string pending = parts_.settings.pending_error;
    // A tunnel failure's error takes the place of the launch file's pending error.
    if (shared_.end_launch()) pending = shared_.pending_error();
    std::string text = TranslatePendingError(pending);
    if (!text.empty() && parts_.error) parts_.error(text);
    ended_ = true;
    if (daemon_) daemon_->Stop();
    if (parts_.exit_now) parts_.exit_now(0);
    return;
  }
  // Counts only while a connecting window is open.
  if (connecting_ && ++connecting_ticks_ >= kConnectingTickLimit) CloseConnecting();
  // Runs on every tick: it rewrites the mark that keeps this session live for other launches and
  // takes any queued request.
  if (std::optional<std::string> request = queue_.ServiceSessionQueue()) {
    std::string text = *request;
    // Split at the first bar: "notepad|C:\work" gives program "notepad" and directory "C:\work";
    // with no bar the whole text is the program and the directory is empty.
    size_t bar = text.find('|');
    std::string program = text.substr(0, bar);
    std::string directory = bar == std::string::npos ? std::string() : text.substr(bar + 1);
    Log("Start request for the session: " + program);
    // A fixed window takes and logs the request but has no seamless channel to send it on.
    if (display_) display_->SendStartRequest(program, directory);
  }
  tick_.start();
}

void SessionWindow::closeEvent(QCloseEvent* event) {
  tick_.stop();
  if (placement_ && isVisible()) placement_->Save(pos());
  queue_.ClearSessionMarker();
  CloseConnecting();
  if (display_) display_->Clear();
  if (control_->busy()) {
    ended_ = true;
    // Removing the handler first keeps the coming disconnection from starting a reconnection or
    // showing a message.
    control_->on_disconnected = nullptr;
    control_->Disconnect();
  }
  QWidget::closeEvent(event);
  // Runs after Qt's own close handling, so the owner learns of the close last.
  if (parts_.on_closed) parts_.on_closed();
}

}  // namespace kavu::client
