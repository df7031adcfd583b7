/*
 * Starts and stops the Xvfb display for XvfbFixture and for tests that need a display outside it.
 */
#include "tests/support/xvfb_fixture.h"

#include "platform/desktop/child_process.h"

namespace kavu::testing {

void StartTestDisplay(const platform::DisplayOptions& options,
                      std::unique_ptr<platform::XDisplay>* display) {
  display->reset();
  // GTEST_SKIP returns from this helper only; when it was called from SetUp, gtest then skips the
  // test body.
  if (platform::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  if (options.window_manager && platform::FindProgram("openbox").empty()) {
    GTEST_SKIP() << "openbox is not installed";
  }
  std::string error;
  *display = platform::XDisplay::Start(options, &error);
  ASSERT_NE(*display, nullptr) << "cannot start a display: " << error;
}

void XvfbFixture::SetUp() { StartTestDisplay(display_options_, &display_); }

void XvfbFixture::TearDown() {
  // Stop runs only when SetUp produced a display.
  if (display_ != nullptr) display_->Stop();
  display_.reset();
}

}  // namespace kavu::testing
