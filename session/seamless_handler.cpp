#include "session/seamless_handler.h"

#include <algorithm>

#include "platform/base/debug_log.h"
#include "platform/base/text.h"
#include "platform/perfdata/program_name.h"
#include "shared/seamless_protocol.h"

namespace kavu::session {

using platform::Clock;

SeamlessHandler::SeamlessHandler(HandlerParts parts, Credentials credentials)
    : parts_(std::move(parts)),
      credentials_(std::move(credentials)),
      reporter_([this](const std::string& m) { return Send(m); }) {}

SeamlessHandler::~SeamlessHandler() {
  for (auto& listener : listeners_) listener->Stop();
  std::fill(credentials_.password.begin(), credentials_.password.end(), '\0');
}

bool SeamlessHandler::Send(const std::string& message) {
  if (parts_.channel->SendSeamlessMessage(message)) return true;
  // The client did not get it: it went, perhaps only for a moment that the state queries did
  // not see (a write can be held up while it goes). It gets everything anew once active.
  channel_lost_ = true;
  return false;
}

bool SeamlessHandler::FormCreate() {
  settings_ = ReadHandlerSettings(*parts_.registry);
  session_id_ = parts_.facts->CurrentSessionId();
  if (session_id_ < 0) return false;
  const std::string initial = parts_.facts->QueryInitialProgram(static_cast<uint32_t>(session_id_));
  if (initial.empty()) return false;
  app_ = platform::ProgramMatch::FromCommandLine(*parts_.machine, initial);
  wait_ticks_ = 0;
  if (parts_.watch_desktop) parts_.desktop->WatchChanges();
  timer1_ = parts_.clock->Now() + kWaitInterval;
  return true;
}

bool SeamlessHandler::Step() {
  if (ended_ || (!timer1_ && !timer2_)) return false;
  Clock::TimePoint due = std::min(timer1_.value_or(Clock::TimePoint::max()),
                                  timer2_.value_or(Clock::TimePoint::max()));
  Clock::TimePoint now = parts_.clock->Now();
  if (due > now) {
    const Clock::Duration wait = std::chrono::ceil<Clock::Duration>(due - now);
    if (!parts_.watch_desktop) {
      parts_.clock->SleepFor(wait);
    } else if (parts_.desktop->WaitForChange(wait)) {
      ChangeRound();
      return !ended_;
    }
  }
  now = parts_.clock->Now();
  if (timer1_ && *timer1_ <= now) {
    Timer1Timer();
  } else if (timer2_ && *timer2_ <= now) {
    Timer2Timer();
  }
  return !ended_;
}

bool SeamlessHandler::RunUntil(Clock::TimePoint until) {
  while (parts_.clock->Now() < until) {
    if (!Step()) return false;
  }
  return !ended_;
}

void SeamlessHandler::Timer1Timer() {
  timer1_.reset();
  // The state is taken as active at the first tick only: reset at every tick, a disconnection
  // seen between two waiting ticks would be forgotten and the reconnection after it missed.
  if (wait_ticks_ == 0) last_connect_state_ = 0;
  StartChannel();
  LearnStartedProgram();
  if (IsAppRunning(app_)) {
    app_seen_ = true;
    return;
  }
  // Only this timer ends the wait: 120 s of failed ticks, whatever else happens meanwhile.
  if (++wait_ticks_ < kWaitTicks) timer1_ = parts_.clock->Now() + kWaitInterval;
}

void SeamlessHandler::StartChannel() {
  if (!first_start_) return;
  first_start_ = false;
  init_connection_ = parts_.facts->QueryConnectionNumber();
  channel_ready_ = parts_.channel->SendSeamlessMessage(seamless::InitMessage());
  platform::DebugLog("lurra", channel_ready_ ? "INIT sent" : "INIT failed: no window reports");
  if (channel_ready_) {
    // The listener of an earlier connection reads from a handle that no longer delivers;
    // stopped, it ends at its next read. Those stopped before have ended by now.
    std::erase_if(listeners_, [](const auto& l) { return l->stopping(); });
    for (auto& listener : listeners_) listener->Stop();
    listeners_.push_back(
        std::make_unique<TVCListner>(parts_.channel->OpenReader(), queue_, queue_.generation()));
  }
  if (!timer2_) timer2_ = parts_.clock->Now() + kIdleInterval;
}

void SeamlessHandler::Timer2Timer() {
  timer2_.reset();
  const int state = parts_.facts->QueryConnectState();
  // Another client may take the session over while it stays active: its number tells.
  const uint32_t connection = parts_.facts->QueryConnectionNumber();
  if (init_connection_ == 0) init_connection_ = connection;
  const bool new_client = connection != 0 && connection != init_connection_;
  if (state == 0 && (last_connect_state_ != 0 || channel_lost_ || new_client)) {
    // A reconnection: the client knows no window and no command of before is carried out.
    platform::DebugLog("lurra", "reconnected after state " + std::to_string(last_connect_state_) +
                                    ", connection " + std::to_string(connection));
    first_start_ = true;
    channel_lost_ = false;
    init_connection_ = connection;
    reporter_.Forget();
    scan_due_ = true;
    queue_.Restart();
    // The new client may join the channel that the one before did not (a seamless launch that
    // reconnects to a session a fixed window made): "INIT" is tried again all the same.
    StartChannel();
  }
  last_connect_state_ = state;
  Clock::Duration interval = kIdleInterval;
  if (channel_ready_) {
    // The scan sees what the desktop told of until now. Told of nothing since a scan that
    // reported nothing, the round would find what that one found: it reads no window.
    if (parts_.watch_desktop) parts_.desktop->TakeChanges();
    const bool scan =
        !parts_.watch_desktop || scan_due_ || parts_.desktop->changes() != scanned_changes_;
    if (ReportRound(scan)) interval = kBusyInterval;
    HandleClientCommand();
  }
  if (app_seen_ && ++check_tick_ >= 4) {
    check_tick_ = 0;
    if (!KeepSession()) {
      parts_.facts->LogoffSession();
      ended_ = true;
      return;
    }
  }
  timer2_ = parts_.clock->Now() + interval;
}

void SeamlessHandler::ChangeRound() {
  if (!timer2_ || !channel_ready_) return;
  ++change_rounds_;
  // Changes go on, as after a timer round that reported: the timer comes back sooner.
  if (ReportRound(true)) timer2_ = std::min(*timer2_, parts_.clock->Now() + kBusyInterval);
}

bool SeamlessHandler::ReportRound(bool scan) {
  reporter_.BeginRound();
  if (scan) {
    if (parts_.watch_desktop) scanned_changes_ = parts_.desktop->changes();
    reporter_.ScanWindows(*parts_.desktop);
  }
  const bool reported = reporter_.EndRound();
  // What the scan reported may be reported again of the same desktop (a window's first UPD
  // follows its SET): the next round scans.
  scan_due_ = reported;
  return reported;
}

bool SeamlessHandler::IsWatchedProgram(const SessionProcess& p) {
  return std::any_of(watched_.begin(), watched_.end(),
                     [&](const platform::ProgramMatch& w) { return Runs(w, p); });
}

bool SeamlessHandler::KeepSession() {
  LearnStartedProgram();
  // A process of a watched program found before that runs it still keeps the session: its end
  // is told by its descriptor, and the session's processes are read only once none is left.
  // (Its program is read before it is asked whether it runs: then the id was still its own.)
  std::erase_if(keepers_, [&](const WatchedProcess& p) {
    std::optional<platform::ProcessImage> image = platform::ReadProcessImage(p.pid());
    if (!image || !p.Running()) return true;
    SessionProcess process{p.pid(), platform::ProgramNameFromPath(image->executable), 0, *image};
    return !IsWatchedProgram(process);
  });
  if (!keepers_.empty()) return true;
  if (!EnumerateProcesses(session_id_) && !EnumerateProcesses(session_id_)) return true;
  if (snapshot_.empty()) return true;
  bool keep = false;
  for (const SessionProcess& p : snapshot_) {
    if (!IsWatchedProgram(p)) continue;
    keep = true;
    // Without a descriptor the next check reads the processes again.
    WatchedProcess process(p.pid);
    if (process.ok()) keepers_.push_back(std::move(process));
  }
  return keep;
}

void SeamlessHandler::HandleClientCommand() {
  const std::string text = queue_.PopCommand();
  if (text.empty()) return;
  // A command changes the desktop or what the reporter takes it for: the next round scans.
  scan_due_ = true;
  std::optional<seamless::Command> command = seamless::ParseCommand(text);
  if (!command) return;
  if (command->kind == seamless::CommandKind::kStart) {
    StartRequestedApp(command->command_line, command->working_directory);
    return;
  }
  // The client's id back to a window of this desktop; the Winlogon desktop's take no commands.
  const std::optional<seamless::DesktopWindow> target =
      seamless::WindowOfChannelId(command->window);
  if (!target || target->desktop != seamless::Desktop::kDefault) {
    platform::DebugLog("lurra", "no window of this desktop: " + std::to_string(command->window));
    return;
  }
  platform::XDesktop& desktop = *parts_.desktop;
  const platform::WindowId window = target->window;
  switch (command->kind) {
    case seamless::CommandKind::kStart:  // carried out above
      return;
    case seamless::CommandKind::kFocus: {
      std::optional<platform::WindowFacts> facts = desktop.Facts(window);
      if (!facts) return;
      if (facts->minimised) desktop.Restore(window);
      desktop.BringToFront(window);
      reporter_.set_last_foreground(window);
      return;
    }
    case seamless::CommandKind::kMinimise:
      if (desktop.IsWindow(window)) desktop.Minimise(window);
      return;
    case seamless::CommandKind::kRestore:
      if (!desktop.IsWindow(window)) return;
      desktop.Restore(window);
      desktop.BringToFront(window);
      return;
  }
}

void SeamlessHandler::StartRequestedApp(const std::string& command_line,
                                        const std::string& directory) {
  // Without a "|" the whole argument is the folder: there is nothing to start or watch.
  if (command_line.empty()) return;
  if (parts_.run_as) parts_.run_as(credentials_, command_line, directory);
  // Watched whatever became of the start, as the program may still appear.
  Watch(platform::ProgramMatch::FromCommandLine(*parts_.machine, command_line));
}

void SeamlessHandler::Watch(const platform::ProgramMatch& program) {
  if (std::find(watched_.begin(), watched_.end(), program) == watched_.end())
    watched_.push_back(program);
}

bool SeamlessHandler::IsWatched(const std::string& name) const {
  return std::any_of(watched_.begin(), watched_.end(),
                     [&](const platform::ProgramMatch& w) { return w.name() == name; });
}

std::vector<std::string> SeamlessHandler::watched_apps() const {
  std::vector<std::string> names;
  for (const platform::ProgramMatch& w : watched_) names.push_back(w.name());
  return names;
}

bool SeamlessHandler::EnumerateProcesses(int64_t filter) {
  ++process_readings_;
  if (!EnumerateSessionProcesses(*parts_.machine, filter, &snapshot_)) return false;
  if (!settings_.enhanced_detection) return true;
  for (const SessionProcess& p : snapshot_) {
    const std::string name = platform::ToUpperAscii(platform::Trim(p.name));
    if (IsWatched(name) || NeverWatched(name)) continue;
    watched_.push_back(platform::ProgramMatch::FromName(name));
  }
  return true;
}

bool SeamlessHandler::NeverWatched(const std::string& name) {
  const auto& never = settings_.platform_apps;
  return std::find(never.begin(), never.end(), name) != never.end() ||
         IsIgnoredApp(*parts_.registry, name);
}

bool SeamlessHandler::Runs(const platform::ProgramMatch& program, const SessionProcess& p) {
  if (!program.Matches(p.image)) return false;
  // The process the program was started as counts whatever it became, but for a program that
  // is never the user's (what a program turns into once it is done).
  return !program.MatchesOnlyAsStarted(p.image) ||
         !NeverWatched(platform::ToUpperAscii(platform::Trim(p.name)));
}

void SeamlessHandler::LearnStartedProgram() {
  if (app_.started_process()) return;
  std::optional<platform::StartedProcess> started = parts_.facts->QueryStartedProgram();
  if (!started) return;
  // The program may be watched already by what it was seen as.
  auto watched = std::find(watched_.begin(), watched_.end(), app_);
  app_.CountStartedProcess(*started);
  if (watched != watched_.end()) *watched = app_;
}

bool SeamlessHandler::IsAppRunning(const platform::ProgramMatch& program) {
  if (!EnumerateProcesses(session_id_) || snapshot_.empty()) return false;
  for (const SessionProcess& p : snapshot_) {
    if (Runs(program, p)) {
      Watch(program);
      return true;
    }
  }
  return false;
}

}  // namespace kavu::session
