#pragma once

#include <QImage>
#include <QRegion>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/seamless_protocol.h"

namespace kavu::client {

// A window the session side reported, in the order of its "SET".
struct RemoteWindow {
  std::string id;
  std::string title;  // the "SET" title with its prefix, later the bare "UPD" title
  seamless::Rect rect;
  std::optional<QImage> icon;
  bool has_proxy = false;  // a main window: a taskbar entry of its own
  bool minimised = false;  // what the entry shows
  std::string Caption() const { return "Remote - " + title; }
};

// What the session window has to do after a message.
enum class DisplayChange {
  kInit,          // the session side has the channel
  kRegion,        // an update round ended: mask to Region() and bring the window up
  kProxyAdded,    // a new main window: give it a taskbar entry
  kProxyChanged,  // its caption or minimised state changed
  kProxyIcon,     // its icon arrived
  kProxyFocus,    // the session side's foreground moved to it
  kProxyRemoved,  // its entry goes
};
struct DisplayEvent {
  DisplayChange change;
  std::string window;
  friend bool operator==(const DisplayEvent&, const DisplayEvent&) = default;
};

// The table of remote windows built from the seamless channel's messages. The stream is one,
// whichever reporter wrote a message: rounds of two writers may interleave, and one writer's
// "UPDATE_END" may close while the other's round is open.
class WindowTable {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit WindowTable(Log log = nullptr) : log_(std::move(log)) {}

  // One received message (the channel's bytes as they came). Messages on other channels, with
  // unknown words or malformed fields change nothing.
  std::vector<DisplayEvent> Receive(std::string_view channel, std::string_view data);

  const std::vector<RemoteWindow>& windows() const { return rows_; }
  const RemoteWindow* Find(std::string_view id) const;
  RemoteWindow* Find(std::string_view id);
  bool update_in_progress() const { return update_in_progress_; }
  // The union of the reported rectangles; minimised windows add nothing. Right and bottom are
  // outside, as for the reporters' window rectangles.
  QRegion Region() const;
  // A dropped connection: the session side reports every window anew after it reconnects.
  void Clear();

 private:
  std::vector<DisplayEvent> Apply(const seamless::Report& report);
  void Write(const std::string& line) const {
    if (log_) log_(line);
  }

  Log log_;
  std::vector<RemoteWindow> rows_;
  bool update_in_progress_ = false;
};

// "SET" titles that make a taskbar entry: "**" and at least one more character.
bool IsMainWindowTitle(std::string_view title);

}  // namespace kavu::client
