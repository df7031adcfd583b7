#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/desktop/x_desktop.h"
#include "shared/seamless_protocol.h"

namespace kavu::session {

// The window reports of the handler: what it told the client about the windows of its desktop,
// and the scan that tells it what changed. Rounds open with "UPDATE_START" before the first
// SET, UPD, REM or FOC and are closed by the caller.
class WindowReporter {
 public:
  using Send = std::function<bool(const std::string& message)>;
  explicit WindowReporter(Send send) : send_(std::move(send)) {}

  // One scan of `desktop`'s top-level windows.
  void ScanWindows(platform::XDesktop& desktop);
  // Starts a round: the next report opens it.
  void BeginRound() { round_open_ = false; }
  // Sends "UPDATE_END" when the round was opened; true when it was.
  bool EndRound();
  // Forgets every window reported (a reconnection reports them all anew).
  void Forget();
  // The foreground as the handler set it, so that the next scan does not echo it back.
  void set_last_foreground(platform::WindowId window) { last_foreground_ = window; }
  size_t reported() const { return reported_.size(); }

 private:
  struct Row {
    platform::WindowId id = 0;
    uint32_t channel_id = 0;  // the id the client knows it by
    std::string title;        // as last sent: prefixed by SET, bare by UPD
    seamless::Rect rect;
  };

  void WindowEnumProc(platform::XDesktop& desktop, const platform::WindowFacts& window);
  void SendUpdateStart();
  void SendReport(const std::string& message);
  void SendWindowIcon(platform::XDesktop& desktop, const Row& row);
  Row* Find(platform::WindowId id);

  Send send_;
  std::vector<Row> reported_;
  std::vector<platform::WindowId> seen_;
  platform::WindowId last_foreground_ = 0;
  bool round_open_ = false;
};

}  // namespace kavu::session
