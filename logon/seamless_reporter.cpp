#include "logon/seamless_reporter.h"

#include <algorithm>

#include "platform/sessions/wts_channel.h"

namespace kavu::logon {

std::vector<platform::WindowFacts> XWindowSource::TopLevelWindows() {
  if (desktop_ == nullptr) {
    std::string error;
    desktop_ = platform::XDesktop::Open(display_, &error);
    if (desktop_ == nullptr) return {};
    desktop_->WatchChanges();
  }
  listed_changes_ = desktop_->changes();
  return desktop_->TopLevelWindows();
}

bool XWindowSource::Unchanged() {
  if (desktop_ == nullptr) return false;
  desktop_->TakeChanges();
  return desktop_->changes() == listed_changes_;
}

bool XWindowSource::WaitForChange(std::chrono::milliseconds limit) {
  return desktop_ != nullptr && desktop_->WaitForChange(limit);
}

bool SendSeamlessMessage(const std::string& text) {
  platform::WtsVirtualChannel* channel = platform::WTSVirtualChannelOpen(
      platform::WTS_CURRENT_SERVER_HANDLE, platform::WTS_CURRENT_SESSION,
      std::string(seamless::kChannelName).c_str());
  if (channel == nullptr) return false;
  uint32_t written = 0;
  bool ok = platform::WTSVirtualChannelWrite(channel, text.data(),
                                             static_cast<uint32_t>(text.size()), &written);
  platform::WTSVirtualChannelClose(channel);
  return ok && written == text.size();
}

SeamlessReporter::SeamlessReporter(WindowSource& windows, SessionFacts& facts, Sender send,
                                   Sleep sleep)
    : windows_(windows), facts_(facts), send_(std::move(send)), sleep_(std::move(sleep)) {
  channel_ready_ = send_(seamless::InitMessage());
  seamless_session_ = channel_ready_;
  // The session is taken once; a reporter that never starts needs it neither.
  if (seamless_session_) session_id_ = facts_.GetMySessionId();
}

SeamlessReporter::~SeamlessReporter() { Stop(); }

void SeamlessReporter::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Execute(); });
}

void SeamlessReporter::Stop() {
  terminated_ = true;
  if (thread_.joinable()) thread_.join();
}

void SeamlessReporter::Execute() {
  if (!channel_ready_) return;
  while (!terminated_) {
    Round();
    Pause();
  }
}

void SeamlessReporter::Pause() {
  // Paused, a change has nothing to be reported to.
  if (!channel_ready_ || !windows_.HearsChanges()) {
    sleep_(round_pause_);
    return;
  }
  // The next round as soon as the desktop tells of a change; a long pause in slices, so that
  // Stop is heard.
  const auto end = std::chrono::steady_clock::now() + round_pause_;
  while (!terminated_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return;
    if (windows_.WaitForChange(std::min(left, kRoundPause))) return;
  }
}

void SeamlessReporter::Round() {
  // A state of -1 (no session library) is "not active": only a later 0 sends "INIT" again.
  if (facts_.GetSessionState(session_id_) == 0 && last_connect_state_ != 0) {
    channel_ready_ = send_(seamless::InitMessage());
    scan_due_ = true;
  }
  last_connect_state_ = facts_.GetSessionState(session_id_);
  if (!channel_ready_) return;
  seamless::UpdateRound round(send_);
  // Told of no change since a round that reported nothing, the desktop shows what it showed.
  if (scan_due_ || !windows_.Unchanged()) ScanWindows(round);
  scan_due_ = round.opened();
  round.Finish();
}

void SeamlessReporter::ScanWindows(seamless::UpdateRound& round) {
  seen_.clear();
  for (const platform::WindowFacts& window : windows_.TopLevelWindows()) {
    WindowEnumProc(window, round);
  }
  // Gone or hidden windows: "REM" in list order, then the rows go.
  for (const Row& row : reported_) {
    if (!seen_.contains(row.id)) round.Send(seamless::RemMessage(std::stoul(row.id)));
  }
  std::erase_if(reported_, [this](const Row& row) { return !seen_.contains(row.id); });
}

void SeamlessReporter::WindowEnumProc(const platform::WindowFacts& window,
                                      seamless::UpdateRound& round) {
  if (!window.visible) return;
  // The Default desktop's windows may have the same X ids: these go tagged.
  const std::optional<uint32_t> channel_id =
      seamless::ChannelWindowId(seamless::Desktop::kWinlogon, window.id);
  if (!channel_id) return;
  const std::string id = std::to_string(*channel_id);
  seen_.insert(id);
  const seamless::Rect rect{window.rect.left, window.rect.top, window.rect.right,
                            window.rect.bottom};
  const std::string rect_text = seamless::FormatRect(rect);
  // The window text as a buffer of 80 characters would hold it.
  const std::string title = seamless::CutTitle(window.title);
  auto row =
      std::find_if(reported_.begin(), reported_.end(), [&](const Row& r) { return r.id == id; });
  if (row == reported_.end()) {
    reported_.push_back({id, std::string(seamless::kLogonPrefix) + title, rect_text});
    round.Send(seamless::SetMessage(*channel_id, reported_.back().title, rect));
    return;
  }
  if (row->rect == rect_text && row->title == title) return;
  row->rect = rect_text;
  row->title = title;
  round.Send(seamless::UpdMessage(*channel_id, title, rect));
}

}  // namespace kavu::logon
