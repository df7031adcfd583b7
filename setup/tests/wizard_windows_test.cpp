// The wizard's forms under the offscreen platform, over a fresh machine's store.
#include "setup/wizard_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "platform/registry/registry_sqlite.h"
#include "shared/db_file_container.h"
#include "shared/farm_key.h"
#include "shared/platform_peer_network.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/temp_machine.h"

namespace kavu::setup {
namespace {

// findChildren searches recursively, so nested labels are included and a caption can be found
// without knowing the layout.
QStringList Labels(const QWidget& w) {
  QStringList texts;
  for (const QLabel* label : w.findChildren<QLabel*>()) texts << label->text();
  return texts;
}

// Builds one wizard over a temporary machine, its SQLite registry and a peer client on that
// machine's network. Messages the wizard would show are collected in shown_ instead.
class WizardWindowsTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so machine_ exists before registry_, network_ and
  // client_ are built from it.
  WizardWindowsTest() : network_(machine_.machine()), client_(network_, nullptr) {
    kavu::testing::OffscreenApp();
    WizardParts parts;
    parts.machine = &machine_.machine();
    parts.registry = &registry_;
    parts.client = &client_;
    parts.show = [this](MessageKind, const std::string& text) { shown_.push_back(text); };
    // A fixed clock makes any time the wizard records identical from run to run.
    parts.unix_now = [] { return int64_t{1800000000}; };
    wizard_ = std::make_unique<FarmSetupWizard>(std::move(parts));
    EXPECT_TRUE(wizard_->Create());
  }

  kavu::testing::TempMachine machine_;
  platform::SqliteRegistry registry_{machine_.machine()};
  PlatformPeerNetwork network_;
  PeerCommandClient client_;
  std::unique_ptr<FarmSetupWizard> wizard_;
  std::vector<std::string> shown_;
};

TEST_F(WizardWindowsTest, TheJoinFieldsFollowTheBoxAndAnEmptyNameStopsBeforeTheFirewall) {
  int firewalls = 0;
  // The firewall callback only counts calls, so the test can show that validation stops before it.
  WizardWindow window(*wizard_, [&](QWidget*) { ++firewalls; });
  window.show();
  EXPECT_EQ(window.windowTitle(), "Kavu syncronisation setup");
  EXPECT_TRUE(Labels(window).contains("Enter the remote Kavu server name here & click next"));
  // The join fields start disabled because the wizard was made without the join argument.
  EXPECT_FALSE(window.server_name()->isEnabled());
  EXPECT_FALSE(window.farm_key()->isEnabled());
  // Ticking goes through the toggled handler to SetJoin and Follow, which enables all four join
  // widgets.
  window.join_box()->setChecked(true);
  EXPECT_TRUE(window.server_name()->isEnabled());
  EXPECT_TRUE(window.farm_key()->isEnabled());
  EXPECT_EQ(window.farm_key()->echoMode(), QLineEdit::Password);

  // With the box ticked and no server name, Next reports one message and the window stays
  // unfinished.
  window.next()->click();
  EXPECT_THAT(shown_, ::testing::ElementsAre("Please enter a valid remote Kavu server name"));
  EXPECT_EQ(firewalls, 0);
  EXPECT_FALSE(window.finished());
  window.join_box()->setChecked(false);
  EXPECT_FALSE(window.server_name()->isEnabled());
}

TEST_F(WizardWindowsTest, TheFirewallDialogLeavesOnlyThroughOkAfterItsBoxIsTicked) {
  FirewallDialog dialog;
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), "Firewall Warning");
  EXPECT_FALSE(dialog.ok()->isEnabled());
  // reject does nothing in this dialog, so Escape leaves it visible.
  dialog.reject();  // Escape
  EXPECT_TRUE(dialog.isVisible());
  QCloseEvent close;
  // The close event is ignored while the box is unticked and the dialog not accepted.
  QCoreApplication::sendEvent(&dialog, &close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_TRUE(dialog.isVisible());

  dialog.confirmed()->setChecked(true);
  EXPECT_TRUE(dialog.ok()->isEnabled());
  // Ok follows the box both ways.
  dialog.confirmed()->setChecked(false);
  EXPECT_FALSE(dialog.ok()->isEnabled());
  dialog.confirmed()->setChecked(true);
  dialog.ok()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(WizardWindowsTest, NextOnAStandAloneServerRunsTheFirewallDialogAndFinishes) {
  bool passed_dialog = false;
  WizardWindow window(*wizard_, [&](QWidget* parent) {
    FirewallDialog dialog(parent);
    // The zero-delay timer fires inside exec's event loop, after the dialog is shown. The first
    // click lands on a disabled button and is dropped.
    QTimer::singleShot(0, &dialog, [&] {
      dialog.ok()->click();  // disabled: nothing happens
      dialog.confirmed()->setChecked(true);
      dialog.ok()->click();
    });
    // exec returns only after accept, so Accepted proves the ticked-box path was taken.
    passed_dialog = dialog.exec() == QDialog::Accepted;
  });
  window.show();
  window.next()->click();
  EXPECT_TRUE(passed_dialog);
  EXPECT_TRUE(window.finished());
  EXPECT_TRUE(shown_.empty());
  std::vector<std::string> servers;
  ASSERT_EQ(ReadContainerFile(machine_.machine().StorePath().string(), "BRAX_SVR.TXT", &servers),
            StoreStatus::kOk);
  // A stand-alone finish writes a server list naming only this machine.
  EXPECT_THAT(servers, ::testing::ElementsAre(machine_.machine().name()));
}

// Run again from the console ("brivel /JOIN") on a server of a farm and finished stand-alone:
// the farm's key stays, so the server still belongs to the farm that holds it. A key that
// cannot be opened is not replaced either.
TEST_F(WizardWindowsTest, RunAgainAndFinishedStandAloneTheServerKeepsItsFarmKey) {
  const std::string store = machine_.machine().StorePath().string();
  // Builds a second wizard with the join argument, as a rerun from the console would. It unticks
  // the box, presses Next, and returns whether the window finished.
  auto finish_stand_alone = [&] {
    WizardParts parts;
    parts.machine = &machine_.machine();
    parts.registry = &registry_;
    parts.client = &client_;
    parts.show = [this](MessageKind, const std::string& text) { shown_.push_back(text); };
    parts.unix_now = [] { return int64_t{1800000000}; };
    parts.join_argument = true;
    FarmSetupWizard again(std::move(parts));
    EXPECT_TRUE(again.Create());
    WizardWindow window(again, [](QWidget*) {});
    window.show();
    // The join argument makes the box start ticked.
    EXPECT_TRUE(window.join_box()->isChecked());
    window.join_box()->setChecked(false);
    window.next()->click();
    return window.finished();
  };
  auto sealed_key = [&] {
    return platform::ReadRegString(registry_, platform::Hive::kLocalMachine,
                                   platform::kLocalParamsKey, kFarmKeyValue);
  };

  const std::string farm = MakeFarmKey();
  // First case: a readable key and a list that names another server. Finishing stand-alone must
  // keep the key.
  ASSERT_EQ(WriteFarmKey(registry_, machine_.machine(), farm), FarmKeyResult::kOk);
  ASSERT_EQ(ReplaceContainerFile(store, "BRAX_SVR.TXT", {"TS1", machine_.machine().name()}),
            StoreStatus::kOk);
  EXPECT_TRUE(finish_stand_alone());
  EXPECT_TRUE(shown_.empty()) << ::testing::PrintToString(shown_);
  std::string key;
  ASSERT_EQ(ReadFarmKey(registry_, machine_.machine(), &key), FarmKeyResult::kOk);
  EXPECT_TRUE(key == farm) << "the farm key was replaced";

  // Second case: a stored value that cannot be opened as a key. The stand-alone finish is refused
  // with one message, and neither the value nor the server list changes.
  ASSERT_EQ(platform::WriteRegString(registry_, platform::Hive::kLocalMachine,
                                     platform::kLocalParamsKey, kFarmKeyValue, "not a sealed key"),
            platform::kErrorSuccess);
  ASSERT_EQ(ReplaceContainerFile(store, "BRAX_SVR.TXT", {"TS1", "TS2"}), StoreStatus::kOk);
  EXPECT_FALSE(finish_stand_alone());
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_THAT(shown_[0], ::testing::HasSubstr("farm key cannot be read"));
  EXPECT_EQ(sealed_key(), "not a sealed key");
  std::vector<std::string> servers;
  ASSERT_EQ(ReadContainerFile(store, "BRAX_SVR.TXT", &servers), StoreStatus::kOk);
  EXPECT_THAT(servers, ::testing::ElementsAre("TS1", "TS2"));
}

}  // namespace
}  // namespace kavu::setup
