// The client set-up program's dialogs under the offscreen platform.
#include "setup/client_setup_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "tests/support/fake_registry.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/temp_machine.h"

namespace kavu::setup {
namespace {

// Each case builds a fresh dialog, so a choice made in one case cannot carry into the next. The
// result is the plain integer Ok reports: 1, 2 and 3 for single sign-on, alternate and none.
TEST(SignOnDialogTest, OkGivesTheNumberOfTheChosenMethod) {
  kavu::testing::OffscreenApp();
  struct Case {
    SignOnMethod pick;
    int result;
  } cases[] = {
      {SignOnMethod::kSingleSignOn, 1}, {SignOnMethod::kAlternate, 2}, {SignOnMethod::kNone, 3}};
  for (const Case& c : cases) {
    SignOnDialog dialog;
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "SingleSignOn");
    // Single sign-on starts checked, so its case presses Ok without changing the selection.
    EXPECT_TRUE(dialog.method(SignOnMethod::kSingleSignOn)->isChecked());
    EXPECT_EQ(dialog.method(SignOnMethod::kNone)->toolTip(),
              "Do not pre authenticate.  User will need to logon to each application");
    dialog.method(c.pick)->setChecked(true);
    dialog.ok()->click();
    EXPECT_EQ(dialog.result(), c.result);
    // Ok must both set the result and close the dialog.
    EXPECT_FALSE(dialog.isVisible());
  }
}

TEST(RelayDialogTest, PrefillsHidesThePortUntilAdvancedAndStaysOpenOnAFailedCheck) {
  kavu::testing::OffscreenApp();
  kavu::testing::FakeRegistry registry;
  // The relay address and shared secret are stored under the client key before the form is built,
  // so the dialog has them to fill its fields.
  ASSERT_EQ(platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kClientKey,
                                     "SSLRelayAddress", "relay.farm.test"),
            platform::kErrorSuccess);
  ASSERT_EQ(platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kClientKey,
                                     "shared", "s3cret"),
            platform::kErrorSuccess);
  kavu::testing::FakeResolver resolver;  // the name leads nowhere
  FarmClientSettings settings;
  // A 500 ms connect timeout keeps the failing relay check short.
  settings.connect_timeout = std::chrono::milliseconds(500);
  kavu::testing::TempMachine workstation;
  RelayForm form(registry, workstation.machine(), resolver, settings);
  // Each message the dialog reports is recorded as an error flag plus its text.
  std::vector<std::pair<bool, std::string>> shown;
  RelayDialog dialog(form,
                     [&](bool error, const std::string& text) { shown.emplace_back(error, text); });
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), "VPN Relay");
  EXPECT_EQ(dialog.address()->text(), "relay.farm.test");
  EXPECT_EQ(dialog.secret()->text(), "s3cret");
  EXPECT_EQ(dialog.secret()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.port()->text(), "");
  // The port field starts empty and hidden; the advanced button reveals it and hides itself.
  EXPECT_TRUE(dialog.port()->isHidden());
  dialog.advanced()->click();
  EXPECT_TRUE(dialog.advanced()->isHidden());
  EXPECT_FALSE(dialog.port()->isHidden());

  dialog.port()->setText("443");
  dialog.ok()->click();
  // Ok with an unreachable relay reports exactly one error, and the typed port has already been
  // copied into the form.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].first);
  EXPECT_THAT(shown[0].second,
              ::testing::StartsWith("The supplied VPN relay information is not valid\r\n"));
  EXPECT_EQ(form.port, "443");
  // Neither Escape nor the window system's close leaves before a good check.
  dialog.reject();
  // An ignored close event stays not accepted, which is how the refusal of the window system's
  // close is seen.
  QCloseEvent close;
  QCoreApplication::sendEvent(&dialog, &close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_TRUE(dialog.isVisible());
}

}  // namespace
}  // namespace kavu::setup
