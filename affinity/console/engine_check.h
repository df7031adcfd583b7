#pragma once

#include <functional>
#include <string>

#include "shared/services.h"

namespace kavu::morsk {

inline constexpr const char* kEngineStartFailed = "Failed to start the Ostrum Engine";

// The check window's work: offers to start the stopped engine.
class EngineCheck {
 public:
  explicit EngineCheck(Services& services) : services_(services) {}

  // "&Start It": shows the progress text through `repaint`, then starts the engine and waits.
  // False when the start failed; the window then shows kEngineStartFailed and closes.
  bool Start(const std::function<void()>& repaint);

  const std::string& label1() const { return label1_; }
  const std::string& label2() const { return label2_; }
  bool start_enabled() const { return start_enabled_; }
  const std::string& close_caption() const { return close_caption_; }

 private:
  Services& services_;
  std::string label1_ = "The Ostrum Engine is currently offline ! ";
  std::string label2_;
  bool start_enabled_ = true;
  std::string close_caption_ = "&Ignore";
};

}  // namespace kavu::morsk
