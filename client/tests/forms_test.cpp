// The client's windows under the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include "client/configuration_window.h"
#include "client/farm_logon_dialog.h"
#include "client/find_host_window.h"
#include "client/make_folder_window.h"
#include "client/server_list.h"
#include "platform/accounts/account_store.h"
#include "platform/protect/data_protection.h"
#include "platform/protect/protected_value.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/fake_registry.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/refusing_registry.h"
#include "tests/support/temp_machine.h"

// Texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << text.toStdString(); }

namespace kavu::client {
namespace {

using namespace std::chrono_literals;
using platform::Hive;
using platform::kClientKey;

// One message the window asked to show, kept in call order so a test can read back both its kind
// and its text.
struct Shown {
  MessageKind kind;
  QString text;
};

// Builds configuration windows over a registry that can be told to refuse writes. Every message
// and connect request is recorded rather than acted on.
class ConfigurationWindowTest : public ::testing::Test {
 protected:
  // An application object has to exist before any widget is built, so the fixture makes sure of
  // one first.
  ConfigurationWindowTest() { testing::OffscreenApp(); }

  // Each call builds a new window from the fixture's registry, machine and log. The two flags pass
  // straight through, and the hooks only append to shown_ or count connects_.
  std::unique_ptr<ConfigurationWindow> Window(bool admin_tabs, bool administrator) {
    ConfigurationParts parts;
    parts.registry = &reg_;
    parts.machine = &ws_.machine();
    parts.log = &log_;
    parts.admin_tabs = admin_tabs;
    parts.administrator = administrator;
    parts.show_message = [this](QWidget*, MessageKind kind, const QString& text) {
      shown_.push_back({kind, text});
    };
    parts.connect = [this](QWidget*) { ++connects_; };
    return std::make_unique<ConfigurationWindow>(std::move(parts));
  }
  // Uses a non-fatal EXPECT, because gtest's fatal assertions only compile in functions returning
  // void. A missing child is reported by its object name and comes back as null.
  template <typename T>
  static T* Find(QWidget* w, const char* name) {
    T* found = w->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // Writes straight to inner_, so a refuse rule a test has set never touches setup. A nonzero
  // result ends the test.
  void Set(std::string_view name, std::string_view value) {
    ASSERT_EQ(platform::WriteRegString(inner_, Hive::kLocalMachine, kClientKey, name, value), 0);
  }
  // Reads from inner_ too; an absent value gives nullopt, which the non-administrator save test
  // relies on.
  std::optional<std::string> Get(std::string_view name) {
    return platform::ReadRegString(inner_, Hive::kLocalMachine, kClientKey, name);
  }

  testing::TempMachine ws_;
  testing::RefusingRegistry reg_;
  // The registry wrapped by reg_. Writes made here skip reg_'s refuse hook, while the window,
  // given reg_, goes through it.
  testing::FakeRegistry& inner_ = reg_.own;
  ClientLog log_;
  std::vector<Shown> shown_;
  int connects_ = 0;
};

TEST_F(ConfigurationWindowTest, PagesShowAsTheCommandLineAndTheUserAllow) {
  struct Case {
    bool admin_tabs, administrator;
    QStringList pages;
    bool network_save;
  };
  // The two network pages appear only with admin_tabs, and Admin Options only when both flags
  // hold. The network save button is enabled and not hidden exactly when the user is an
  // administrator.
  for (const Case& c : std::vector<Case>{
           {false, true, {"General", "Display", "Programs", "About"}, true},
           {false, false, {"General", "Display", "Programs", "About"}, false},
           {true,
            true,
            {"General", "Display", "Programs", "Network", "Resources", "Admin Options", "About"},
            true},
           {true,
            false,
            {"General", "Display", "Programs", "Network", "Resources", "About"},
            false},
       }) {
    // Names the row as a number, e.g. admin_tabs true and administrator false gives 1*2+0 = 2.
    SCOPED_TRACE(c.admin_tabs * 2 + c.administrator);
    auto w = Window(c.admin_tabs, c.administrator);
    EXPECT_EQ(w->VisiblePages(), c.pages);
    EXPECT_EQ(w->pages()->currentIndex(), 0);
    EXPECT_EQ(w->windowTitle(), "Kavu Seamless RDP Client");
    auto* network_save = Find<QPushButton>(w.get(), "SaveButton1");
    EXPECT_EQ(network_save->isEnabled(), c.network_save);
    // Uses isHidden rather than isVisible, since a window that was never shown reports every child
    // as not visible.
    EXPECT_EQ(!network_save->isHidden(), c.network_save);
  }
  // Shown, only the current page's boxes are on screen.
  auto shown = Window(true, true);
  // Only after showing and settling does isVisible reflect the current page; the window opens on
  // page 0, the page holding Edit1.
  shown->show();
  testing::Settle();
  EXPECT_TRUE(Find<QLineEdit>(shown.get(), "Edit1")->isVisible());
  for (const char* other : {"Edit5", "Edit7", "Edit11"}) {
    EXPECT_FALSE(Find<QLineEdit>(shown.get(), other)->isVisible()) << other;
  }
  shown->reject();

  auto w = Window(false, false);
  auto* version = Find<QLabel>(w.get(), "VersionLabel");
  EXPECT_EQ(version->text(), "Kavu Seamless RDP Client - Version 1.2");
}

TEST_F(ConfigurationWindowTest, TheBoxesFollowTheStoredValuesAndEachOther) {
  // The values go in before the window is built, because the boxes read them when it is
  // constructed.
  Set("HTTPproxy", "10.1.1.1");
  Set("HTTPproxyPort", "8080");
  Set("SSLport", "443");
  Set("RedirPrinters", "1");
  Set("FolderLocation", "1");
  // The secret is stored sealed, so finding its plain text in the box proves the window unsealed
  // it.
  ASSERT_EQ(platform::WriteProtectedClientValue(inner_, ws_.machine(), platform::kSharedValue,
                                                "relay secret"),
            platform::ProtectResult::kOk);
  auto w = Window(true, true);
  QWidget* root = w.get();
  EXPECT_EQ(Find<QLineEdit>(root, "Edit14")->text(), "relay secret");
  EXPECT_EQ(Find<QLineEdit>(root, "Edit14")->echoMode(), QLineEdit::Password);
  // No folder name is stored, so the box shows the default name.
  EXPECT_EQ(Find<QLineEdit>(root, "Edit11")->text(), "Kavu Applications");
  // The stored FolderLocation and RedirPrinters of "1" tick these two. CheckBox5 stays clear
  // because nothing was stored for it, and the proxy option is ticked because a proxy is stored.
  EXPECT_TRUE(Find<QRadioButton>(root, "RadioButton5")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>(root, "CheckBox6")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>(root, "CheckBox5")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>(root, "CheckBox3")->isChecked());

  auto* relay = Find<QCheckBox>(root, "CheckBox1");
  auto* port = Find<QLineEdit>(root, "Edit12");
  auto* address = Find<QLineEdit>(root, "Edit13");
  struct Case {
    QString port, address;
    bool enabled;
    QString caption;
  };
  EXPECT_TRUE(relay->isEnabled());
  EXPECT_EQ(relay->text(), "Connect directly to a Kavu server via SSL");
  // Ticked first, so the row that disables the option can show that disabling also clears it.
  relay->setChecked(true);
  // Rows run in order on the same boxes. A non-empty port or address enables the option, and only
  // both together switch the caption to the relay wording.
  for (const Case& c : std::vector<Case>{
           {"443", "relay.corp", true, "Connect to a Terminal Server via a Kavu RDP VPN relay"},
           {"443", "", true, "Connect directly to a Kavu server via SSL"},
           {"", "", false, "Connect directly to a Kavu server via SSL"},
           {"", "relay.corp", true, "Connect directly to a Kavu server via SSL"},
       }) {
    SCOPED_TRACE((c.port + "|" + c.address).toStdString());
    port->setText(c.port);
    address->setText(c.address);
    EXPECT_EQ(relay->isEnabled(), c.enabled);
    EXPECT_EQ(relay->text(), c.caption);
    if (!c.enabled) {
      EXPECT_FALSE(relay->isChecked());
    }
  }

  // Clearing both proxy boxes unchecks and disables the proxy option.
  Find<QLineEdit>(root, "Edit7")->clear();
  Find<QLineEdit>(root, "Edit8")->clear();
  EXPECT_FALSE(Find<QCheckBox>(root, "CheckBox3")->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>(root, "CheckBox3")->isChecked());

  auto* run = Find<QCheckBox>(root, "CheckBox2");
  auto* command = Find<QLineEdit>(root, "Edit5");
  auto* dir = Find<QLineEdit>(root, "Edit6");
  // The command boxes stay disabled until the run option is ticked. RadioButton1 becomes usable
  // only when both the command and the directory hold text.
  EXPECT_FALSE(command->isEnabled());
  run->click();
  EXPECT_TRUE(command->isEnabled() && dir->isEnabled());
  command->setText("notepad.exe");
  EXPECT_FALSE(Find<QRadioButton>(root, "RadioButton1")->isEnabled());
  dir->setText("C:\\");
  EXPECT_TRUE(Find<QRadioButton>(root, "RadioButton1")->isEnabled());
  // A second click unticks the option and disables both boxes again.
  run->click();
  EXPECT_FALSE(command->isEnabled() || dir->isEnabled());

  // A click on a label, and a return to the General page, focus the boxes.
  Find<QLineEdit>(root, "Edit14")->setFocus();
  QLabel* domain_label = Find<QLabel>(root, "Label4");
  // A press event at a point on the label, sent synchronously by sendEvent, stands in for a user's
  // click.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2),
                    domain_label->mapToGlobal(QPointF(2, 2)), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(domain_label, &press);
  EXPECT_EQ(root->focusWidget(), Find<QLineEdit>(root, "Edit4"));
  // A page-3 box takes focus while that page shows; returning to page 0 must still move focus to
  // Edit1.
  w->pages()->setCurrentIndex(3);
  Find<QLineEdit>(root, "Edit12")->setFocus();
  w->pages()->setCurrentIndex(0);
  EXPECT_EQ(root->focusWidget(), Find<QLineEdit>(root, "Edit1"));

  // The defaults when nothing is stored: 800 x 600, and the second entry of ComboBox2.
  auto* sizes = Find<QComboBox>(root, "ComboBox1");
  EXPECT_EQ(sizes->currentText(), "800 x 600");
  EXPECT_EQ(Find<QComboBox>(root, "ComboBox2")->currentIndex(), 1);
  // The two radio buttons switch between the size list and the first spin box, each disabling the
  // other.
  Find<QRadioButton>(root, "RadioButton3")->click();
  EXPECT_FALSE(sizes->isEnabled());
  EXPECT_TRUE(root->findChildren<QSpinBox*>().at(0)->isEnabled());
  Find<QRadioButton>(root, "RadioButton2")->click();
  EXPECT_TRUE(sizes->isEnabled());
  EXPECT_FALSE(root->findChildren<QSpinBox*>().at(0)->isEnabled());
}

TEST_F(ConfigurationWindowTest, SaveWritesEveryValueAndSaysSoOnlyWhenItDid) {
  auto w = Window(true, true);
  QWidget* root = w.get();
  // Every box and option is changed before a single save, so each stored value can be checked
  // afterwards.
  Find<QLineEdit>(root, "Edit7")->setText("proxy.corp");
  Find<QLineEdit>(root, "Edit8")->setText("3128");
  Find<QLineEdit>(root, "Edit9")->setText("pat");
  Find<QLineEdit>(root, "Edit10")->setText("proxy pw");
  Find<QLineEdit>(root, "Edit12")->setText("443");
  Find<QLineEdit>(root, "Edit13")->setText("relay.corp");
  Find<QLineEdit>(root, "Edit14")->setText("relay secret");
  Find<QLineEdit>(root, "Edit11")->clear();
  Find<QCheckBox>(root, "CheckBox5")->setChecked(true);
  Find<QRadioButton>(root, "RadioButton6")->setChecked(true);
  // Each of SaveButton1, SaveButton2 and SaveButton3 saves, and a save whose writes all succeed
  // shows exactly one informational message.
  Find<QPushButton>(root, "SaveButton3")->click();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, "Settings Saved");
  EXPECT_EQ(shown_[0].kind, MessageKind::kInformation);
  struct Case {
    std::string name, value;
  };
  // CheckBox5 becomes RedirDrives "1" and the untouched printer and port options become "0".
  // RadioButton6 becomes FolderLocation "2", and the cleared Edit11 an empty FolderName.
  for (const Case& c : std::vector<Case>{{"RedirDrives", "1"},
                                         {"RedirPrinters", "0"},
                                         {"RedirPorts", "0"},
                                         {"HTTPproxy", "proxy.corp"},
                                         {"HTTPproxyPort", "3128"},
                                         {"HTTPusername", "pat"},
                                         {"SSLPort", "443"},
                                         {"SSLRelayAddress", "relay.corp"},
                                         {"FolderLocation", "2"},
                                         {"FolderName", ""}}) {
    EXPECT_EQ(Get(c.name), c.value) << c.name;
  }
  // An empty folder name is the default name for the builder.
  EXPECT_EQ(GetFolderName(inner_), "Kavu Applications");
  // Both secrets must be stored sealed, not as plain text, yet read back as the typed value.
  for (auto [name, secret] : {std::pair{platform::kSharedValue, "relay secret"},
                              std::pair{platform::kHttpPasswordValue, "proxy pw"}}) {
    EXPECT_TRUE(platform::DataProtection::IsSealed(Get(name).value_or(""))) << name;
    std::string plain;
    EXPECT_EQ(platform::ReadProtectedClientValue(inner_, ws_.machine(), name, &plain),
              platform::ProtectResult::kOk);
    EXPECT_EQ(plain, secret);
  }

  // A refused write and a secret the relay line cannot carry are named; the rest is written.
  shown_.clear();
  // From here reg_ refuses any write the hook returns true for, while other writes still go
  // through.
  reg_.refuse = [](Hive, std::string_view, std::optional<std::string_view> value) {
    return value == "SSLport";
  };
  // A secret holding a line break is not saved, so the earlier sealed secret must survive while
  // the new proxy address is written.
  Find<QLineEdit>(root, "Edit14")->setText(QString::fromUtf8("two\nlines"));
  Find<QLineEdit>(root, "Edit7")->setText("proxy2.corp");
  Find<QPushButton>(root, "SaveButton1")->click();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].kind, MessageKind::kWarning);
  // The warning gives a heading and then each unsaved name, one per line, with CRLF separators.
  EXPECT_EQ(shown_[0].text, "These settings were not saved:\r\nSSLport\r\nShared");
  EXPECT_EQ(Get("HTTPproxy"), "proxy2.corp");
  std::string plain;
  platform::ReadProtectedClientValue(inner_, ws_.machine(), platform::kSharedValue, &plain);
  EXPECT_EQ(plain, "relay secret");
}

TEST_F(ConfigurationWindowTest, OnlyAnAdministratorsSaveWritesAnything) {
  // A non-administrator with admin tabs: the save writes nothing and shows no message.
  auto w = Window(true, false);
  Find<QLineEdit>(w.get(), "Edit7")->setText("proxy.corp");
  Find<QPushButton>(w.get(), "SaveButton2")->click();
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(Get("HTTPproxy"), std::nullopt);
}

TEST_F(ConfigurationWindowTest, ConnectChecksTheComputerAndTheRelay) {
  // Button1 with no server name shows an error and never calls connect. Once Edit1 holds a name,
  // one click gives exactly one connect.
  auto w = Window(false, false);
  w->findChild<QPushButton*>("Button1")->click();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].kind, MessageKind::kError);
  EXPECT_EQ(shown_[0].text,
            "Your must specify at least the name or\r\nTCP/IP address of a server to connect to");
  EXPECT_EQ(connects_, 0);
  Find<QLineEdit>(w.get(), "Edit1")->setText("TS1");
  w->findChild<QPushButton*>("Button1")->click();
  EXPECT_EQ(connects_, 1);

  // CheckConnect is tested apart from any window. A relay option still ticked though disabled must
  // be unticked, with a warning carrying the relay setup message.
  RelayOption stale;
  stale.checked = true;
  stale.enabled = false;
  ConnectCheck check = CheckConnect(stale, "TS1");
  EXPECT_TRUE(check.uncheck_relay);
  EXPECT_TRUE(check.warning);
  EXPECT_EQ(check.message, kRelaySetupMessage);
}

TEST_F(ConfigurationWindowTest, ThePositionIsKeptForTheUser) {
  {
    // This window is destroyed at the end of the block, before the second is built, so the
    // second's position can only come from what the first stored.
    auto w = Window(false, false);
    w->move(123, 45);
    w->reject();
  }
  auto w = Window(false, false);
  EXPECT_EQ(w->pos(), QPoint(123, 45));
}

// The small windows over a real farm.
class SmallWindowsTest : public ::testing::Test {
 protected:
  // One server. resolver_ and log_ are declared before client_, so both exist when client_ is
  // built from them, and TS1 resolves to the farm's first address.
  SmallWindowsTest() : farm_(1), client_(resolver_, log_, [] { return std::string(); }) {
    testing::OffscreenApp();
    resolver_.Add("TS1", farm_.Address(1));
  }
  void SetUp() override {
    // The farm lists TS1 as its server, runs its daemon, and knows alice with the password the
    // logon test types.
    farm_.Write(1, {{"BRAX_SVR.TXT", {"TS1"}}});
    ASSERT_TRUE(farm_.StartDronel(1));
    platform::AccountStore accounts(farm_.Machine(1), 1000);
    ASSERT_TRUE(accounts.AddUser("alice", "Wonder-1"));
  }
  // Returns a hook that records each message into shown_ instead of showing it.
  ShowMessage Catch() {
    return [this](QWidget*, MessageKind kind, const QString& text) {
      shown_.push_back({kind, text});
    };
  }

  farm_testing::EmulatedFarm farm_;
  testing::TempMachine ws_;
  testing::FakeResolver resolver_;
  ClientLog log_;
  FarmCommandClient client_;
  testing::FakeRegistry reg_;
  std::vector<Shown> shown_;
};

TEST_F(SmallWindowsTest, TheLogonDialogAcceptsOnlyWhatTheFarmTakes) {
  {
    // With no server list stored, both the logon button and the user box start disabled.
    FarmLogon logon(client_, reg_, ws_.machine(), log_);
    FarmLogonDialog dialog(logon, nullptr, Catch());
    EXPECT_FALSE(dialog.logon_button()->isEnabled());
    EXPECT_FALSE(dialog.user()->isEnabled());
  }
  ASSERT_EQ(
      platform::WriteRegString(reg_, Hive::kLocalMachine, kClientKey, kServerListValue, "TS1"), 0);
  FarmLogon logon(client_, reg_, ws_.machine(), log_);
  FarmLogonDialog dialog(logon, nullptr, Catch());
  EXPECT_EQ(dialog.windowTitle(), "Logon required");
  EXPECT_TRUE(dialog.logon_button()->isEnabled());
  dialog.user()->setText("alice");
  dialog.domain()->setText("TS1");
  dialog.password()->setText("wrong");
  // A wrong password leaves the dialog open: the status text is set, the result stays Rejected,
  // and the button stays usable for another try.
  dialog.Logon();
  EXPECT_EQ(dialog.status()->text(), "Invalid username credentials supplied");
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_TRUE(dialog.logon_button()->isEnabled());
  dialog.password()->setText("Wonder-1");
  // The right password accepts the dialog and clears the password box, and no message box appears
  // at any point.
  dialog.Logon();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.password()->text(), "");
  EXPECT_TRUE(shown_.empty());
}

TEST_F(SmallWindowsTest, FindHostSavesTheFarmsListOrSaysWhyNot) {
  FindHost find_host(client_, reg_);
  FindHostWindow window(find_host, Catch());
  EXPECT_EQ(window.windowTitle(), "Find Kavu Host");
  window.host()->setText("");
  // An empty host gives a prompt and leaves the dialog rejected.
  window.Check(0ms);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, "Please enter an address or server name here please");
  EXPECT_EQ(window.result(), QDialog::Rejected);
  // Only TS1 has a resolver entry and answers, so the stored list holds TS1 alone, written as
  // "TS1,".
  window.host()->setText("TS1,TS9");
  window.Check(0ms);
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].text, "Kavu client configuration complete");
  EXPECT_EQ(window.result(), QDialog::Accepted);
  EXPECT_EQ(platform::ReadRegString(reg_, Hive::kLocalMachine, kClientKey, kServerListValue),
            "TS1,");
}

TEST_F(SmallWindowsTest, TheWaitWindowLogsOnFirstAndThenBuilds) {
  struct Case {
    bool has_logon;
    bool logon_result;
    int builds;
    int result;
  };
  // With no logon step the build runs at once. A logon that succeeds leads to the build, while one
  // that fails rejects the window with no build, and a present logon is called once.
  for (const Case& c : std::vector<Case>{{false, false, 1, QDialog::Accepted},
                                         {true, true, 1, QDialog::Accepted},
                                         {true, false, 0, QDialog::Rejected}}) {
    // Row number is has_logon*2+logon_result, so the three rows trace as 0, 3 and 2.
    SCOPED_TRACE(c.has_logon * 2 + c.logon_result);
    int builds = 0;
    int logons = 0;
    std::function<bool()> logon;
    // The comma operator counts the call, then yields the row's result.
    if (c.has_logon) logon = [&] { return ++logons, c.logon_result; };
    MakeFolderWindow window(logon, [&] { ++builds; });
    EXPECT_EQ(window.windowTitle(), "Please wait...");
    // A bound on the wait, should the window never close by itself.
    QTimer::singleShot(10000, &window, [&] { window.done(99); });
    // exec runs the event loop until the window finishes its own steps and closes.
    int result = window.exec();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(builds, c.builds);
    EXPECT_EQ(logons, c.has_logon ? 1 : 0);
  }
}

}  // namespace
}  // namespace kavu::client
