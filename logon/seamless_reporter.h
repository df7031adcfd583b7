#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "logon/session_facts.h"
#include "platform/desktop/x_desktop.h"
#include "shared/seamless_protocol.h"

namespace kavu::logon {

// The top-level windows of the desktop the reporter belongs to.
class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // Every top-level window, hidden ones too, the top of the stacking order first.
  virtual std::vector<platform::WindowFacts> TopLevelWindows() = 0;
  // Whether the desktop tells of changes of its windows, so that WaitForChange waits for them.
  virtual bool HearsChanges() { return false; }
  // Waits up to `limit` for a change; true as soon as one came.
  virtual bool WaitForChange(std::chrono::milliseconds /*limit*/) { return false; }
  // True when the desktop told of no change since the last listing began: a listing now would
  // find what that one found.
  virtual bool Unchanged() { return false; }
};

// The caller's own desktop (DISPLAY), connected on first use from the reporter's thread and
// again after the connection was lost.
class XWindowSource final : public WindowSource {
 public:
  explicit XWindowSource(std::string display = "") : display_(std::move(display)) {}
  std::vector<platform::WindowFacts> TopLevelWindows() override;
  bool HearsChanges() override { return desktop_ != nullptr; }
  bool WaitForChange(std::chrono::milliseconds limit) override;
  bool Unchanged() override;

 private:
  std::string display_;
  std::unique_ptr<platform::XDesktop> desktop_;
  uint64_t listed_changes_ = 0;  // the desktop's changes told before the last listing
};

// One write of one message on the seamless channel of the caller's session, opened and closed
// for it; true when the whole message was written.
bool SendSeamlessMessage(const std::string& text);

// Reports the windows of the logon stage on the seamless channel. The first "INIT" goes out
// when the reporter is made; its outcome marks the session as a seamless one for good.
class SeamlessReporter {
 public:
  using Sender = std::function<bool(const std::string&)>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  static constexpr std::chrono::milliseconds kRoundPause{250};

  SeamlessReporter(WindowSource& windows, SessionFacts& facts, Sender send, Sleep sleep);
  ~SeamlessReporter();  // stops the thread (tests); the library never lets it end

  // The thread body's loop on a thread of its own; it returns at once when the first "INIT"
  // failed.
  void Start();
  void Stop();

  // One round of the loop without its pause, for the loop and the tests.
  void Round();
  // The pause after a round in which the desktop told of no change (tests set it long).
  void set_round_pause(std::chrono::milliseconds pause) { round_pause_ = pause; }

  bool seamless_session() const { return seamless_session_; }
  bool channel_ready() const { return channel_ready_; }

 private:
  struct Row {
    std::string id;  // as sent, with the Winlogon desktop's tag
    std::string title;
    std::string rect;
  };
  void Execute();
  void Pause();
  void ScanWindows(seamless::UpdateRound& round);
  void WindowEnumProc(const platform::WindowFacts& window, seamless::UpdateRound& round);

  WindowSource& windows_;
  SessionFacts& facts_;
  Sender send_;
  Sleep sleep_;
  std::chrono::milliseconds round_pause_ = kRoundPause;
  std::atomic<bool> channel_ready_{false};
  bool seamless_session_ = false;
  int32_t last_connect_state_ = 0;
  int32_t session_id_ = -1;
  // The next round lists the windows whatever the desktop told: at the start, after a round
  // that reported (a window's first UPD follows its SET) and after an INIT.
  bool scan_due_ = true;
  std::vector<Row> reported_;
  std::unordered_set<std::string> seen_;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

}  // namespace kavu::logon
