/*
 * Keeps the client's view of a desktop's visible top-level windows in step. ScanWindows sends SET
 * with an icon for new windows, UPD for a changed title or rectangle, REM for windows not seen
 * this scan, and FOC when the foreground moved. The first report of a round is preceded by one
 * UPDATE_START. BeginRound only clears the flag and sends nothing, and EndRound closes the round.
 * Rows stay in the order their windows were first reported.
 */
#include "session/window_reporter.h"

#include <algorithm>
#include <span>

namespace kavu::session {

using platform::WindowFacts;
using platform::WindowId;

bool WindowReporter::EndRound() {
  // Returns false and sends nothing when no report has opened a round since BeginRound or the last
  // EndRound.
  if (!round_open_) return false;
  send_(seamless::UpdateEndMessage());
  round_open_ = false;
  return true;
}

void WindowReporter::Forget() {
  // last_foreground_ is kept, so after Forget the next scan sends FOC only if the foreground has
  // changed.
  reported_.clear();
  seen_.clear();
}

void WindowReporter::SendUpdateStart() {
  if (round_open_) return;
  send_(seamless::UpdateStartMessage());
  round_open_ = true;
}

void WindowReporter::SendReport(const std::string& message) {
  SendUpdateStart();
  send_(message);
}

WindowReporter::Row* WindowReporter::Find(WindowId id) {
  auto it =
      std::find_if(reported_.begin(), reported_.end(), [&](const Row& r) { return r.id == id; });
  return it == reported_.end() ? nullptr : &*it;
}

void WindowReporter::ScanWindows(platform::XDesktop& desktop) {
  // seen_ is rebuilt on each scan by WindowEnumProc and compared with reported_ below.
  seen_.clear();
  for (const WindowFacts& window : desktop.TopLevelWindows()) WindowEnumProc(desktop, window);
  // Windows gone or hidden since the last scan, in the order they were reported.
  for (const Row& row : reported_) {
    if (std::find(seen_.begin(), seen_.end(), row.id) == seen_.end())
      SendReport(seamless::RemMessage(row.channel_id));
  }
  // The erase comes after the REM loop so that the loop walks the rows unchanged; the same test
  // picks exactly the rows it just reported removed.
  std::erase_if(reported_, [&](const Row& row) {
    return std::find(seen_.begin(), seen_.end(), row.id) == seen_.end();
  });
  WindowId foreground = desktop.ForegroundWindow();
  if (foreground != last_foreground_) {
    last_foreground_ = foreground;
    // A foreground the client does not know still opens the round, as it always has.
    SendUpdateStart();
    // Find runs after the erase, so a foreground window that is gone or was never reported opens
    // the round but gets no FOC.
    if (const Row* row = Find(foreground)) send_(seamless::FocMessage(row->channel_id));
  }
}

void WindowReporter::WindowEnumProc(platform::XDesktop& desktop, const WindowFacts& window) {
  if (!window.visible) return;
  // The Winlogon desktop's windows may have the same X ids; the tag tells them apart.
  const std::optional<uint32_t> channel_id =
      seamless::ChannelWindowId(seamless::Desktop::kDefault, window.id);
  // Windows without a channel id are neither reported nor counted as seen.
  if (!channel_id) return;
  seen_.push_back(window.id);
  const seamless::Rect rect = window.minimised
                                  ? seamless::kMinimisedRect
                                  : seamless::Rect{window.rect.left, window.rect.top,
                                                   window.rect.right, window.rect.bottom};
  const std::string title = seamless::CutTitle(window.title);
  Row* row = Find(window.id);
  if (row == nullptr) {
    // A main window is neither a tool window nor owned. The row keeps the title exactly as SET
    // sent it, with the prefix, while later scans compare it with the bare cut title.
    const bool main_window = !window.tool_window && window.owner == 0;
    std::string prefixed =
        std::string(main_window ? seamless::kMainWindowPrefix : seamless::kOtherWindowPrefix) +
        title;
    reported_.push_back({window.id, *channel_id, prefixed, rect});
    SendReport(seamless::SetMessage(*channel_id, prefixed, rect));
    // The icon follows the SET, so the client already knows the channel id, and it goes out inside
    // the round the SET opened.
    SendWindowIcon(desktop, reported_.back());
    return;
  }
  // An unchanged window sends nothing, so a scan with no changes opens no round unless a window
  // went or the foreground moved.
  if (row->rect == rect && row->title == title) return;
  row->rect = rect;
  row->title = title;
  SendReport(seamless::UpdMessage(row->channel_id, title, rect));
}

void WindowReporter::SendWindowIcon(platform::XDesktop& desktop, const Row& row) {
  const std::string image = desktop.ClassIcon(row.id);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(image.data()), image.size());
  const std::string message = seamless::IcoMessage(row.channel_id, bytes);
  // An empty result from IcoMessage is not sent.
  if (!message.empty()) send_(message);
}

}  // namespace kavu::session
