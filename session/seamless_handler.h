#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/desktop/x_desktop.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/sessions/program_match.h"
#include "session/command_queue.h"
#include "session/handler_settings.h"
#include "session/seamless_channel.h"
#include "session/session_facts.h"
#include "session/session_process_list.h"
#include "session/vc_listener.h"
#include "session/window_reporter.h"

namespace kavu::session {

struct Credentials {
  std::string user;
  std::string domain;
  std::string password;
};

// Starts a program for the client as the session's user; true when it was started.
using RunAsFunction = std::function<bool(
    const Credentials& credentials, const std::string& command_line, const std::string& directory)>;

// What the handler works with; none of it is owned.
struct HandlerParts {
  const platform::Machine* machine = nullptr;
  platform::Registry* registry = nullptr;
  platform::XDesktop* desktop = nullptr;  // the session's Default desktop
  SessionFacts* facts = nullptr;
  SeamlessChannel* channel = nullptr;
  platform::Clock* clock = nullptr;
  RunAsFunction run_as;
  // The desktop tells of its changes: a report runs as soon as one comes, the timers still
  // pace the rest. Step then waits on the desktop, on the real clock's time.
  bool watch_desktop = false;
};

// The seamless window handler of a published session: it waits for the session's initial
// program, reports the windows of its desktop to the client, carries out the client's
// commands and logs the session off once none of the programs it watches runs any more. Two
// timers drive it, run by Step on the caller's thread; only the channel listener runs beside.
class SeamlessHandler {
 public:
  static constexpr platform::Clock::Duration kWaitInterval{250};
  static constexpr int kWaitTicks = 480;  // 120 s
  static constexpr platform::Clock::Duration kIdleInterval{250};
  static constexpr platform::Clock::Duration kBusyInterval{100};

  SeamlessHandler(HandlerParts parts, Credentials credentials);
  ~SeamlessHandler();

  // Reads the settings and the session's facts and switches the waiting timer on. False when
  // the session has no initial program: the handler has nothing to do then.
  bool FormCreate();
  // Sleeps until the next timer is due and runs it. False once the handler has ended (it
  // logged the session off) or no timer is left.
  bool Step();
  // Steps until the clock reaches `until` or the handler ends; false when it ended.
  bool RunUntil(platform::Clock::TimePoint until);

  void Timer1Timer();
  void Timer2Timer();

  const std::string& app_name() const { return app_.name(); }
  bool app_seen() const { return app_seen_; }
  bool channel_ready() const { return channel_ready_; }
  bool ended() const { return ended_; }
  int wait_ticks() const { return wait_ticks_; }
  // Rounds run because the desktop told of a change, not by a timer.
  int change_rounds() const { return change_rounds_; }
  // Readings of the session's process list.
  int process_readings() const { return process_readings_; }
  // The names of the programs it watches.
  std::vector<std::string> watched_apps() const;
  CommandQueue& command_queue() { return queue_; }

 private:
  bool Send(const std::string& message);
  void StartChannel();
  void HandleClientCommand();
  void StartRequestedApp(const std::string& command_line, const std::string& directory);
  bool EnumerateProcesses(int64_t filter);
  bool IsAppRunning(const platform::ProgramMatch& program);
  // Counts the process the session's program was started as for it, once its starter has
  // recorded it.
  void LearnStartedProgram();
  void Watch(const platform::ProgramMatch& program);
  bool IsWatched(const std::string& name) const;
  // A platform program or one the registry tells the handler to ignore (`name` upper case).
  bool NeverWatched(const std::string& name);
  // Whether `p` runs `program`.
  bool Runs(const platform::ProgramMatch& program, const SessionProcess& p);
  // The process check of a running session: false when none of the watched programs is left.
  bool KeepSession();
  bool IsWatchedProgram(const SessionProcess& p);
  // Timer2's report, run at once when the desktop told of a change.
  void ChangeRound();
  // A report round, with a scan of the desktop's windows when `scan`; true when it reported.
  bool ReportRound(bool scan);

  HandlerParts parts_;
  Credentials credentials_;
  HandlerSettings settings_;
  int64_t session_id_ = -1;
  platform::ProgramMatch app_;
  WindowReporter reporter_;
  CommandQueue queue_;
  std::vector<std::unique_ptr<TVCListner>> listeners_;
  std::vector<platform::ProgramMatch> watched_;
  std::vector<SessionProcess> snapshot_;
  // The watched programs' processes found by the last reading of the session's processes; while
  // one runs, the check needs no new reading.
  std::vector<WatchedProcess> keepers_;
  bool first_start_ = true;
  bool channel_ready_ = true;
  bool app_seen_ = false;
  bool ended_ = false;
  bool channel_lost_ = false;  // a report was not written since the last INIT
  int wait_ticks_ = 0;
  int check_tick_ = 0;
  int change_rounds_ = 0;
  int process_readings_ = 0;
  int last_connect_state_ = 999;
  // The watched desktop's changes told before the last scan began, and whether the next round
  // scans whatever the desktop told (at the start, after a round that reported or a command,
  // and once the client forgot every window).
  uint64_t scanned_changes_ = 0;
  bool scan_due_ = true;
  uint32_t init_connection_ = 0;  // the session's connection number when INIT was last sent
  std::optional<platform::Clock::TimePoint> timer1_;
  std::optional<platform::Clock::TimePoint> timer2_;
};

}  // namespace kavu::session
