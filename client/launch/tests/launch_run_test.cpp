#include "client/launch/launch_run.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/client_log.h"
#include "client/farm_command_client.h"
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
  static testing::TempDir* dir = new testing::TempDir;
  static QApplication* app = [] {
    fs::path config = dir->path() / "screens.json";
    std::ofstream(config) << R"({"screens": [{"name": "wide", "x": 0, "y": 0, "width": 1920,)"
                          << R"( "height": 1080, "logicalDpi": 96, "dpr": 1}]})";
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str());
    static int argc = 1;
    static char name[] = "launch_run_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Closes every modal dialog the code under test opens, after `handle` has seen it; records
// the texts of message boxes.
class ModalAnswerer {
 public:
  explicit ModalAnswerer(std::function<void(QWidget*)> handle = {}) : handle_(std::move(handle)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr) return;
      if (auto* box = qobject_cast<QMessageBox*>(modal)) texts.push_back(box->text().toStdString());
      if (handle_) handle_(modal);
      if (modal->isVisible()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
      }
    });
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
    parts_.launch_file = dir_.path() / "app.tavik";
    std::ofstream(parts_.launch_file, std::ios::binary) << "ts1\r\nxterm\r\n/tmp\r\n1\r\n";
  }

  testing::TempDir dir_;
  testing::TempMachine machine_;
  testing::FakeRegistry registry_;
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
    testing::FakeRegistry registry;
    parts_.registry = &registry;
    if (c.write) c.write(registry);
    std::ofstream(parts_.launch_file, std::ios::binary) << "ts1\r\nxterm\r\n/tmp\r\n1\r\n";
    ModalAnswerer answerer;
    LaunchEnvironment env = LaunchEnvironmentFor(parts_);
    LaunchSettings settings;
    ASSERT_EQ(LoadLaunchFile(env, &settings), LaunchResult::kConnect) << settings.pending_error;
    EXPECT_EQ(settings.seamless, c.seamless);
    EXPECT_EQ(settings.window, c.window);
    EXPECT_EQ(answerer.texts, c.notices);
  }
}

}  // namespace
}  // namespace kavu::client
