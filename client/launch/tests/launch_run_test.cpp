/*
 * Tests launch-file loading and the session window's questions against a fake registry, a
 * temporary machine and one offscreen 1920x1080 screen. LaunchEnvironmentFor turns LaunchRunParts
 * into an environment, and LoadLaunchFile reads the file and sets seamless mode and window bounds
 * from registry limits that may be stored as numbers or text. When the screen exceeds those
 * limits, a notice is shown unless the user earlier ticked its box. ModalAnswerer polls for modal
 * dialogs, records their texts and lets a handler press buttons, then rejects anything still open
 * so the blocking call returns.
 */
#include "client/launch/launch_run.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/client_log.h"
#include "client/farm_command_client.h"
#include "client/launch/confirm_dialog.h"
#include "platform/net/hosts_resolver.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::client {
namespace {

namespace fs = std::filesystem;
using platform::Hive;

// The application of this binary: the offscreen platform with one 1920x1080 screen, a
// workstation larger than the default seamless limits.
QApplication& WideWorkstation() {
  // The static initialiser makes one QApplication per process even though every SetUp calls this
  // function; the application is never deleted.
  static QApplication* app = [] {
    // The platform reads its screens when the application is made: the folder goes after.
    testing::TempDir dir;
    fs::path config = dir.path() / "screens.json";
    std::ofstream(config) << R"({"screens": [{"name": "wide", "x": 0, "y": 0, "width": 1920,)"
                          << R"( "height": 1080, "logicalDpi": 96, "dpr": 1}]})";
    // The offscreen platform's configfile option reads the screen list from the JSON written
    // above.
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str());
    // QApplication keeps references to argc and argv for its lifetime, so they are statics rather
    // than locals of the lambda.
    static int argc = 1;
    static char name[] = "launch_run_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Closes every modal dialog the code under test opens, after `handle` has seen it; records
// the texts of message boxes and confirmation dialogs.
class ModalAnswerer {
 public:
  explicit ModalAnswerer(std::function<void(QWidget*)> handle = {}) : handle_(std::move(handle)) {
    // Each tick checks the active modal widget; without one it does nothing. Message boxes and
    // ConfirmDialogs have their texts recorded before the handler runs.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr) return;
      if (auto* box = qobject_cast<QMessageBox*>(modal)) texts.push_back(box->text().toStdString());
      if (auto* confirm = dynamic_cast<ConfirmDialog*>(modal))
        texts.push_back(confirm->label()->text().toStdString());
      if (handle_) handle_(modal);
      // A handler that pressed a button has already closed the dialog; any dialog left visible is
      // rejected so the modal loop of the code under test ends.
      if (modal->isVisible()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
      }
    });
    // The timer fires every 20 ms, and only while an event loop runs, which is inside the dialog's
    // own exec.
    timer_.start(20);
  }
  std::vector<std::string> texts;

 private:
  std::function<void(QWidget*)> handle_;
  QTimer timer_;
};

class LaunchRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WideWorkstation();
    parts_.registry = &registry_;
    parts_.machine = &machine_.machine();
    parts_.farm = &farm_;
    parts_.log = &log_;
    parts_.launch_file = dir_.path() / "app.tavik";
    // The launch file holds four CRLF-ended lines; cases that change the registry rewrite it so
    // each load starts from the same contents.
    std::ofstream(parts_.launch_file, std::ios::binary) << "ts1\r\nxterm\r\n/tmp\r\n1\r\n";
  }

  testing::TempDir dir_;
  testing::TempMachine machine_;
  testing::FakeRegistry registry_;
  // Members initialise in declaration order: resolver_ uses machine_, log_ uses dir_, and farm_
  // uses both resolver_ and log_, so moving them above those members would hand out unbuilt
  // objects.
  platform::HostsResolver resolver_{machine_.machine().HostsFile(), false};
  ClientLog log_{dir_.path()};
  FarmCommandClient farm_{resolver_, log_, [] { return std::string(); }};
  LaunchRunParts parts_;
};

TEST_F(LaunchRunTest, SeamlessLimitsOfTheWorkstation) {
  ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1920, 1080));
  struct Case {
    std::string label;
    std::function<void(platform::Registry&)> write;
    bool seamless;
    WindowBounds window;
    std::vector<std::string> notices;
  };
  // With the default 1280x1024 limits, the 1920x1080 screen disables seamless mode and caps the
  // window at 1280x1024. Raised limits of 1920x1080, as DWORDs or as text, keep seamless on with a
  // 1920x1048 window. Raising only the width leaves 1920x1024. A width of 0 or a height of "big"
  // falls back to the default for that value.
  const std::vector<Case> cases = {
      {"defaults",
       {},
       false,
       {0, 0, 1280, 1024},
       {"Your desktop size is greater than 1280x1024.  Therefore, seamless mode will be disabled"}},
      {"raised as numbers",
       [](platform::Registry& r) {
         platform::WriteRegDword(r, Hive::kLocalMachine, platform::kClientKey, "SeamlessMaxWidth",
                                 1920);
         platform::WriteRegDword(r, Hive::kLocalMachine, platform::kClientKey, "SeamlessMaxHeight",
                                 1080);
       },
       true,
       {0, 0, 1920, 1048},
       {}},
      {"raised as text",
       [](platform::Registry& r) {
         platform::WriteRegString(r, Hive::kLocalMachine, platform::kClientKey, "SeamlessMaxWidth",
                                  "2560");
         platform::WriteRegString(r, Hive::kLocalMachine, platform::kClientKey, "SeamlessMaxHeight",
                                  "1440");
       },
       true,
       {0, 0, 1920, 1048},
       {}},
      {"width raised, height not",
       [](platform::Registry& r) {
         platform::WriteRegDword(r, Hive::kLocalMachine, platform::kClientKey, "SeamlessMaxWidth",
                                 1920);
       },
       false,
       {0, 0, 1920, 1024},
       {"Your desktop size is greater than 1920x1024.  Therefore, seamless mode will be disabled"}},
      {"out of range keeps the default",
       [](platform::Registry& r) {
         platform::WriteRegDword(r, Hive::kLocalMachine, platform::kClientKey, "SeamlessMaxWidth",
                                 0);
         platform::WriteRegString(r, Hive::kLocalMachine, platform::kClientKey, "SeamlessMaxHeight",
                                  "big");
       },
       false,
       {0, 0, 1280, 1024},
       {"Your desktop size is greater than 1280x1024.  Therefore, seamless mode will be disabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh registry per case keeps an earlier case's limits or a ticked notice from changing
    // the next one.
    testing::FakeRegistry registry;
    parts_.registry = &registry;
    if (c.write) c.write(registry);
    std::ofstream(parts_.launch_file, std::ios::binary) << "ts1\r\nxterm\r\n/tmp\r\n1\r\n";
    // The answerer is built before loading so its timer is already running when a notice blocks.
    ModalAnswerer answerer;
    LaunchEnvironment env = LaunchEnvironmentFor(parts_);
    LaunchSettings settings;
    ASSERT_EQ(LoadLaunchFile(env, &settings), LaunchResult::kConnect) << settings.pending_error;
    EXPECT_EQ(settings.seamless, c.seamless);
    EXPECT_EQ(settings.window, c.window);
    EXPECT_EQ(answerer.texts, c.notices);
  }
}

// Loads the launch file as a launch does; the notices shown.
std::vector<std::string> Load(const LaunchRunParts& parts, LaunchSettings* settings,
                              std::function<void(QWidget*)> handle = {}) {
  // The answerer lives only for this load, so the texts it returns are the notices of this load
  // alone.
  ModalAnswerer answerer(std::move(handle));
  EXPECT_EQ(LoadLaunchFile(LaunchEnvironmentFor(parts), settings), LaunchResult::kConnect);
  return answerer.texts;
}

TEST_F(LaunchRunTest, ATickedNoticeIsNotShownAgain) {
  const std::string notice =
      "Your desktop size is greater than 1280x1024.  Therefore, seamless mode will be disabled";
  auto value = [&] {
    return platform::ReadRegString(registry_, Hive::kCurrentUser, platform::kClientKey,
                                   "bigscreen");
  };
  // The user reads the notice and presses its button, with or without the box ticked.
  auto answer = [](bool tick, std::vector<std::string>* seen) {
    return [tick, seen](QWidget* modal) {
      auto* dialog = dynamic_cast<ConfirmDialog*>(modal);
      if (dialog == nullptr) return;
      seen->push_back(dialog->windowTitle().toStdString());
      // With the expected `seen` of title and "&Ok" only, the notice must hide its yes button and
      // show its check box.
      if (dialog->yes_button()->isVisible()) seen->push_back("yes shown");
      if (!dialog->dont_ask()->isVisible()) seen->push_back("no check box");
      seen->push_back(dialog->no_button()->text().toStdString());
      if (tick) dialog->dont_ask()->click();
      dialog->no_button()->click();
    };
  };
  std::vector<std::string> seen;
  LaunchSettings settings;
  EXPECT_EQ(Load(parts_, &settings, answer(false, &seen)), std::vector<std::string>{notice});
  EXPECT_EQ(seen, (std::vector<std::string>{"Confirm Action", "&Ok"}));
  EXPECT_FALSE(settings.seamless);
  EXPECT_FALSE(value()) << "an unticked box writes nothing";

  seen.clear();
  settings = {};
  EXPECT_EQ(Load(parts_, &settings, answer(true, &seen)), std::vector<std::string>{notice})
      << "an unticked box asks again";
  // Ticking the box stores "1" as "bigscreen" under the current user.
  EXPECT_EQ(value(), "1");

  settings = {};
  // A ticked notice is not shown again, but the 1280x1024 limit and seamless mode being off still
  // apply.
  EXPECT_TRUE(Load(parts_, &settings).empty()) << "a ticked box is not asked again";
  EXPECT_FALSE(settings.seamless);
  EXPECT_EQ(settings.window, (WindowBounds{0, 0, 1280, 1024}));

  // Only "1" stops the question.
  platform::WriteRegString(registry_, Hive::kCurrentUser, platform::kClientKey, "bigscreen", "0");
  settings = {};
  EXPECT_EQ(Load(parts_, &settings), std::vector<std::string>{notice});
}

TEST_F(LaunchRunTest, TheRelayCertificateQuestionFollowsItsValue) {
  LaunchSettings settings;
  // should_ask reads a current-user value named by the host and server pair: "1" for one pair
  // stops the question for that pair only.
  SessionWindowParts window = WindowParts(parts_, settings);
  ASSERT_TRUE(window.should_ask);
  EXPECT_TRUE(window.should_ask("relay.example|ts1"));
  platform::WriteRegString(registry_, Hive::kCurrentUser, platform::kClientKey, "relay.example|ts1",
                           "1");
  EXPECT_FALSE(window.should_ask("relay.example|ts1"));
  EXPECT_TRUE(window.should_ask("relay.example|ts2"));

  // The question itself has no check box: the client never writes that value.
  for (bool yes : {true, false}) {
    std::vector<std::string> seen;
    ModalAnswerer answerer([&](QWidget* modal) {
      auto* dialog = dynamic_cast<ConfirmDialog*>(modal);
      if (dialog == nullptr) return;
      if (dialog->dont_ask()->isVisible()) seen.push_back("check box shown");
      (yes ? dialog->yes_button() : dialog->no_button())->click();
    });
    // ask_yes_no returns true for the yes button and false for the no button, and it never shows a
    // check box.
    EXPECT_EQ(window.ask_yes_no("Do you wish to continue with this connection ?"), yes);
    EXPECT_EQ(answerer.texts,
              std::vector<std::string>{"Do you wish to continue with this connection ?"});
    EXPECT_TRUE(seen.empty());
  }
}

}  // namespace
}  // namespace kavu::client
