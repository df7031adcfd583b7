#pragma once

#include <array>
#include <functional>
#include <string>

#include "shared/services.h"

namespace kavu::morsk {

// The restart window's work: stop the engine when it runs, then start it. A step once done
// stays done, so a retry repeats only what failed.
class EngineRestart {
 public:
  enum Step { kChecked, kStopped, kStarted };
  static constexpr const char* kStepTexts[] = {"Check the current state of the Ostrum Engine",
                                               "Stop the Ostrum Engine", "Start the Ostrum Engine"};

  explicit EngineRestart(Services& services) : services_(services) {}

  // "&Restart" (and "&Retry"); `repaint` shows each change before the next blocking call.
  void Restart(const std::function<void()>& repaint);

  bool done(Step step) const { return done_[step]; }
  const std::string& progress() const { return progress_; }
  const std::string& restart_caption() const { return restart_caption_; }
  bool restart_enabled() const { return restart_enabled_; }
  const std::string& close_caption() const { return close_caption_; }

 private:
  Services& services_;
  std::array<bool, 3> done_{};
  std::string progress_;
  std::string restart_caption_ = "&Restart";
  bool restart_enabled_ = true;
  std::string close_caption_ = "&Cancel";
};

}  // namespace kavu::morsk
