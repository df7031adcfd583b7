/*
 * Turns the seamless channel's reports into a masked top-level window and one taskbar proxy per
 * main remote window, and sends focus, minimise/restore and start commands back over the same
 * channel. SeamlessDisplay hands channel data to its WindowTable, which applies it and yields
 * DisplayEvents; each event either reshapes the window mask or creates, updates, focuses or
 * removes a TaskbarProxy kept in proxies_ by window id. Proxies report user activation and
 * minimising through callbacks that SeamlessDisplay wires to Send. Clear must run on a dropped
 * connection so that the next region counts as the first one again.
 */
#include "client/launch/seamless_display.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QWindowStateChangeEvent>

#include "platform/base/number.h"

namespace kavu::client {
namespace {

// Gives 0 when there is no primary screen, which puts the proxy at the top edge rather than below
// the screen.
int PrimaryScreenHeight() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry().height() : 0;
}

// An id that does not parse as a uint32_t yields nullopt, and callers then send no command for
// that window.
std::optional<uint32_t> WindowNumber(const std::string& id) {
  return platform::ParseNumber<uint32_t>(id);
}

}  // namespace

TaskbarProxy::TaskbarProxy(const RemoteWindow& window)
    : QWidget(nullptr, Qt::Window), window_id_(window.id) {
  // The proxy is owned by proxies_ through a unique_ptr, so closing it must not also delete it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  // No visible area: below the primary screen, the smallest size a window may have.
  setGeometry(0, PrimaryScreenHeight(), 1, 1);
  Follow(window);
}

void TaskbarProxy::Follow(const RemoteWindow& window) {
  // While following_ is set, changeEvent ignores the state changes made here, so copying the
  // table's state never echoes a command back to the session.
  following_ = true;
  setWindowTitle(QString::fromStdString(window.Caption()));
  if (window.icon) setWindowIcon(QIcon(QPixmap::fromImage(*window.icon)));
  // Only a change of the minimised flag touches the window state; a proxy that is not yet shown
  // just records the flag, and kProxyAdded then chooses showMinimized from the row.
  if (window.minimised != minimised_) {
    minimised_ = window.minimised;
    if (isVisible()) setWindowState(minimised_ ? Qt::WindowMinimized : Qt::WindowNoState);
  }
  following_ = false;
}

void TaskbarProxy::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (following_) return;
  // Only gaining activation sends a focus command; losing it sends nothing.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    if (on_activated) on_activated(*this);
  } else if (event->type() == QEvent::WindowStateChange) {
    bool now = isMinimized();
    // A state change that leaves the minimised flag as recorded, such as maximising, sends
    // nothing.
    if (now == minimised_) return;
    minimised_ = now;
    if (on_minimised) on_minimised(*this, now);
  }
}

SeamlessDisplay::SeamlessDisplay(QWidget& window, platform::IRdpControl& control, Log log)
    : window_(window), control_(control), log_(log), table_(std::move(log)) {}

SeamlessDisplay::~SeamlessDisplay() = default;

const TaskbarProxy* SeamlessDisplay::proxy(const std::string& window) const {
  auto it = proxies_.find(window);
  return it == proxies_.end() ? nullptr : it->second.get();
}

void SeamlessDisplay::Receive(const std::string& channel, const std::string& data) {
  // One report can yield several events; row is the table's entry for each event's window after
  // the report was applied.
  for (const DisplayEvent& e : table_.Receive(channel, data)) {
    const RemoteWindow* row = table_.Find(e.window);
    switch (e.change) {
      case DisplayChange::kInit:
        // The ids are logged only once a log function was given.
        initialised_ = true;
        if (log_) {
          log_("Get HWND for current session PID=" +
               std::to_string(QCoreApplication::applicationPid()));
          log_("HWND = " + std::to_string(window_.winId()));
          log_("rdpclient = " + std::to_string(control_.effectiveWinId()));
        }
        break;
      case DisplayChange::kRegion:
        UpdateWindowRegion();
        break;
      case DisplayChange::kProxyAdded: {
        // The proxy's callbacks capture this; they live only as long as proxies_, which this
        // object owns.
        auto proxy = std::make_unique<TaskbarProxy>(*row);
        proxy->on_activated = [this](TaskbarProxy& p) { SendFocusCommand(p.window_id()); };
        proxy->on_minimised = [this](TaskbarProxy& p, bool minimised) {
          SendMinimiseOrRestore(p.window_id(), minimised);
        };
        // Without this, showing a new entry could activate it, and changeEvent would then send a
        // focus command the user never asked for.
        proxy->setAttribute(Qt::WA_ShowWithoutActivating);
        if (row->minimised)
          proxy->showMinimized();
        else
          proxy->show();
        // A second kProxyAdded for the same id replaces, and so deletes, the earlier proxy.
        proxies_[e.window] = std::move(proxy);
        break;
      }
      case DisplayChange::kProxyChanged:
      case DisplayChange::kProxyIcon:
        // Events for ids that have no proxy are ignored.
        if (auto it = proxies_.find(e.window); it != proxies_.end()) it->second->Follow(*row);
        break;
      case DisplayChange::kProxyFocus:
        if (auto it = proxies_.find(e.window); it != proxies_.end()) {
          it->second->raise();
          it->second->activateWindow();
        }
        break;
      case DisplayChange::kProxyRemoved:
        proxies_.erase(e.window);
        break;
    }
  }
}

void SeamlessDisplay::Clear() {
  table_.Clear();
  proxies_.clear();
  // The session's next report is a first region again: it ends a reconnection.
  region_set_ = false;
  shown_region_ = QRegion();
}

void SeamlessDisplay::UpdateWindowRegion() {
  // The last window's "REM" leaves the region as it was.
  if (!table_.windows().empty()) {
    QRegion region = table_.Region();
    // QRect's right() and bottom() are inclusive, so the +1 logs exclusive edges: a rect at x 0
    // that is 100 wide logs 0 and 100.
    for (const QRect& r : region)
      if (log_)
        log_("Region is " + std::to_string(r.left()) + "," + std::to_string(r.top()) + "," +
             std::to_string(r.right() + 1) + "," + std::to_string(r.bottom() + 1) +
             "  HWND=" + std::to_string(window_.winId()));
    // An empty mask would show the whole desktop: with every window minimised nothing shows.
    if (region.isEmpty()) {
      window_.hide();
      shown_region_ = QRegion();
    } else {
      window_.setMask(region);
      // What the control painted while an older mask stood was kept only inside that mask:
      // the area the new one uncovers would show stale pixels until the next frame.
      control_.update((region - shown_region_).translated(-control_.pos()));
      shown_region_ = region;
      if (!window_.isVisible()) window_.show();
    }
    if (log_) log_("SET OK");
  }
  // Runs on every region report, even when the table is empty, and brings the window back to y 0
  // from the off-screen position the session window gives it while connecting.
  window_.move(window_.x(), 0);
  // on_first_region fires once per connection, until Clear resets region_set_.
  if (!region_set_) {
    region_set_ = true;
    if (on_first_region) on_first_region();
  }
}

bool SeamlessDisplay::Send(const std::string& text) {
  // The encoded units are copied byte for byte into a std::string for the control's channel call;
  // the result is whether the control accepted the data.
  std::vector<uint8_t> units = seamless::EncodeCommand(text);
  return control_.SendOnVirtualChannel(std::string(seamless::kChannelName),
                                       std::string(units.begin(), units.end()));
}

void SeamlessDisplay::SendFocusCommand(const std::string& window) {
  if (auto n = WindowNumber(window))
    Send(seamless::WindowCommandText(seamless::CommandKind::kFocus, *n));
  // The local window is activated even when the id is not a number and nothing was sent.
  window_.activateWindow();
}

void SeamlessDisplay::SendMinimiseOrRestore(const std::string& window, bool minimised) {
  auto n = WindowNumber(window);
  if (!n) return;
  Send(seamless::WindowCommandText(
      minimised ? seamless::CommandKind::kMinimise : seamless::CommandKind::kRestore, *n));
}

bool SeamlessDisplay::SendStartRequest(const std::string& command_line,
                                       const std::string& working_directory) {
  return Send(seamless::StartCommandText(command_line, working_directory));
}

}  // namespace kavu::client
