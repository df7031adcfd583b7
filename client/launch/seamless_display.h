#pragma once

#include <QRegion>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/launch/window_table.h"
#include "platform/rdp/rdp_control.h"

namespace kavu::client {

// The taskbar entry of one main remote window: a window with no visible area whose
// activation and minimise/restore go to the session side.
class TaskbarProxy : public QWidget {
 public:
  explicit TaskbarProxy(const RemoteWindow& window);

  const std::string& window_id() const { return window_id_; }
  bool minimised() const { return minimised_; }
  // The table's state: caption and minimised, without sending anything back.
  void Follow(const RemoteWindow& window);

  std::function<void(TaskbarProxy&)> on_activated;        // FOC
  std::function<void(TaskbarProxy&, bool)> on_minimised;  // MIN (true) or RES (false)

 protected:
  void changeEvent(QEvent* event) override;

 private:
  std::string window_id_;
  bool minimised_ = false;
  bool following_ = false;
};

// The seamless part of the session window: the remote desktop at the same pixel positions,
// clipped to the reported windows, one taskbar entry per main window.
class SeamlessDisplay {
 public:
  using Log = std::function<void(const std::string&)>;
  // `window` is the frameless top-level that holds `control`.
  SeamlessDisplay(QWidget& window, platform::IRdpControl& control, Log log = nullptr);
  ~SeamlessDisplay();

  // The control's channel event.
  void Receive(const std::string& channel, const std::string& data);
  // A dropped connection: the table empties and every entry goes.
  void Clear();

  void SendFocusCommand(const std::string& window);
  void SendMinimiseOrRestore(const std::string& window, bool minimised);
  bool SendStartRequest(const std::string& command_line, const std::string& working_directory);

  const WindowTable& table() const { return table_; }
  const TaskbarProxy* proxy(const std::string& window) const;
  bool initialised() const { return initialised_; }
  // The first region was set (the connecting window closes then).
  std::function<void()> on_first_region;

 private:
  void UpdateWindowRegion();
  bool Send(const std::string& text);

  QWidget& window_;
  platform::IRdpControl& control_;
  Log log_;
  WindowTable table_;
  std::map<std::string, std::unique_ptr<TaskbarProxy>> proxies_;
  bool initialised_ = false;
  bool region_set_ = false;
  QRegion shown_region_;  // the mask as last set; the control's pixels hold only inside it
};

}  // namespace kavu::client
