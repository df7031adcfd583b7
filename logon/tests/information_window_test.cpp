// The information window's form on Qt's offscreen platform.
#include "logon/information_window.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <atomic>
#include <thread>

#include "logon/tests/logon_test_support.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/temp_machine.h"

namespace kavu::logon {
namespace {

using namespace std::chrono_literals;

class InformationWindowTest : public ::testing::Test {
 protected:
  // Each test gets the offscreen Qt application and a log file created in its temporary machine,
  // so the window's log lines can be read back.
  void SetUp() override {
    kavu::testing::OffscreenApp();
    testing::SwitchLogOn(tm_.machine());
  }
  kavu::testing::TempMachine tm_;
  // Built from tm_, which is declared first and therefore constructed first.
  DebugOutput log_ = DebugOutput::For(tm_.machine());
};

TEST_F(InformationWindowTest, AClickOnTheFormClosesIt) {
  InformationWindow window(log_, "Starting Notepad...");
  EXPECT_EQ(window.windowTitle(), "Information");
  EXPECT_EQ(window.objectName(), "Form1");
  EXPECT_EQ(window.size(), QSize(273, 59));
  EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
  window.show();
  kavu::testing::Settle();
  EXPECT_TRUE(window.isVisible());
  QList<QLabel*> labels = window.findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 3);  // two pictures and the line
  EXPECT_EQ(labels[2]->text().toStdString(), "Starting Notepad...");
  // Only a release is sent, straight to the third label, which holds the text. The test expects
  // that alone to close the window and log one line.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(labels[2], &release);
  kavu::testing::Settle();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(testing::LogMessages(tm_.machine()),
            std::vector<std::string>{"INFOUNIT user clicked on form"});
}

TEST_F(InformationWindowTest, UntouchedItClosesAfterSixSecondsWhenShownFromAnotherThread) {
  std::atomic<bool> done{false};
  auto start = std::chrono::steady_clock::now();
  // As the Winlogon host calls the library: from a worker, while the GUI thread runs.
  std::thread worker([&] {
    // The test expects this call to return only once the window has closed; done records that it
    // has.
    ShowInformationWindow(log_, "Starting Notepad...");
    done = true;
  });
  // Pumps the GUI thread's events for up to 15 seconds. If the window is still open by then, every
  // top-level widget is closed so that the worker returns and join does not hang.
  auto limit = start + 15s;
  while (!done && std::chrono::steady_clock::now() < limit) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(5ms);
  }
  const bool closed = done.load();
  if (!closed) {
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
  }
  worker.join();
  ASSERT_TRUE(closed) << "the window stayed";
  // At least 5.9 seconds: six seconds with 100 ms slack for timer and clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5900ms);
  EXPECT_EQ(testing::LogMessages(tm_.machine()), std::vector<std::string>{"INFOUNIT exits"});
}

}  // namespace
}  // namespace kavu::logon
