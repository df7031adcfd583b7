/*
 * Runs the restart as up to two blocking service calls, a stop and then a start. Each finished
 * step is recorded in done_, and repaint is called before each call so the window shows the step
 * in progress.
 */
#include "affinity/console/engine_restart.h"

#include "affinity/console/affinity_console.h"

namespace kavu::morsk {

void EngineRestart::Restart(const std::function<void()>& repaint) {
  auto show = [&] {
    if (repaint) repaint();
  };
  restart_enabled_ = false;
  if (services_.ServiceRunning("", kEngineService)) {
    done_[kChecked] = true;
    progress_ = "Trying to stop the Ostrum Engine... Please wait...";
    show();
    if (services_.StopServiceAndWait("", kEngineService)) {
      done_[kStopped] = true;
    } else {
      progress_ = "FAILED TO STOP THE OSTRUM ENGINE";
    }
  } else {
    // An engine that is not running counts as checked and already stopped, so only the start runs.
    done_[kChecked] = done_[kStopped] = true;
  }
  show();
  if (done_[kStopped]) {
    progress_ = "Trying to start the Ostrum Engine... Please wait...";
    show();
    if (services_.StartServiceAndWait("", kEngineService)) {
      done_[kStarted] = true;
    } else {
      progress_ = "FAILED TO RESTART THE OSTRUM ENGINE";
    }
    show();
  }
  // Success leaves only the close button, captioned OK; failure enables the restart button again
  // as Retry.
  if (done_[kStarted]) {
    close_caption_ = "&OK";
    progress_.clear();
  } else {
    restart_caption_ = "&Retry";
    restart_enabled_ = true;
  }
}

}  // namespace kavu::morsk
