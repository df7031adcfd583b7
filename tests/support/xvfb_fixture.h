#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/desktop/x_display.h"

namespace kavu::testing {

// A test that needs a window system: SetUp starts an Xvfb of its own (with openbox unless the
// options say otherwise) and TearDown stops it by pid. Skips when Xvfb or openbox is not
// installed; fails when they are and the display does not come up.
class XvfbFixture : public ::testing::Test {
 protected:
  // Set in a derived constructor to change the display.
  platform::DisplayOptions display_options_;

  void SetUp() override;
  void TearDown() override;

  platform::XDisplay& display() { return *display_; }
  const std::string& display_name() const { return display_->name(); }
  // "DISPLAY=:N", for the environment of a program the test starts.
  std::string DisplayEnvironmentEntry() const { return "DISPLAY=" + display_->name(); }

 private:
  std::unique_ptr<platform::XDisplay> display_;
};

// Starts a display for a test outside the fixture. Leaves `display` null with the test skipped
// (Xvfb or openbox missing) or failed; check with IsSkipped() and HasFatalFailure().
void StartTestDisplay(const platform::DisplayOptions& options,
                      std::unique_ptr<platform::XDisplay>* display);

}  // namespace kavu::testing
