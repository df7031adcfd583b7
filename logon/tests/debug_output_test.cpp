/*
 * Tests the debug log and the information window's presenter. The log writes a line only while its
 * file already exists in the system directory; the presenter logs one line when it closes. The log
 * takes its directory and an optional clock, so a fixed time can be stamped and checked exactly.
 * The presenter talks to a recording view in place of a real window.
 */
#include "logon/debug_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "logon/information_presenter.h"
#include "tests/support/temp_machine.h"

namespace kavu::logon {
namespace {

class DebugOutputTest : public ::testing::Test {
 protected:
  kavu::testing::TempMachine tm_;
  std::filesystem::path file_ = tm_.machine().SystemDirectory() / "kavugina.txt";
  DebugOutput log_ = DebugOutput::For(tm_.machine());
};

TEST_F(DebugOutputTest, WritesOnlyWhileTheFileExists) {
  log_.WriteDebugLine("nobody reads this");
  EXPECT_FALSE(std::filesystem::exists(file_)) << "the log must never be created";

  // Creating an empty file is what switches logging on.
  std::ofstream(file_).flush();
  log_.WriteDebugLine("WLXLOGGEDOUTSAS entered");
  log_.WriteDebugLine("");
  const std::string text = testing::ReadFileText(file_);
  // Each line is two spaces, the library name, a date and time, a dash between two-space gaps, the
  // text and CR LF; an empty text still gives a full line.
  const std::regex line(
      "  KAVU\\.DLL \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d  -  WLXLOGGEDOUTSAS entered\r\n"
      "  KAVU\\.DLL \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d  -  \r\n");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  // Deleted at any time: the next line is lost, nothing fails.
  std::filesystem::remove(file_);
  log_.WriteDebugLine("after");
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(DebugOutputTest, FindsTheFileWithoutRegardToCaseAndStampsLocalTime) {
  std::ofstream(tm_.machine().SystemDirectory() / "KAVUGINA.TXT").flush();
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 3;
  when.tm_hour = 4;
  when.tm_min = 5;
  when.tm_sec = 6;
  // A tm_isdst of -1 lets mktime settle daylight saving itself, so the stamped local time comes
  // back as exactly these fields.
  when.tm_isdst = -1;
  auto at = std::chrono::system_clock::from_time_t(std::mktime(&when));
  DebugOutput log(tm_.machine().SystemDirectory(), [at] { return at; });
  log.WriteDebugLine("x");
  // tm_mon counts from 0, so 11 prints as 12, and it comes after the day: day/month/year.
  EXPECT_EQ(testing::ReadFileText(tm_.machine().SystemDirectory() / "KAVUGINA.TXT"),
            "  KAVU.DLL 03/12/2026 04:05:06  -  x\r\n");
}

class RecordingView : public InformationView {
 public:
  void StartTimer(std::chrono::milliseconds interval) override {
    events.push_back("start " + std::to_string(interval.count()));
  }
  void StopTimer() override { events.push_back("stop"); }
  void CloseWindow() override { events.push_back("close"); }
  std::vector<std::string> events;
};

TEST_F(DebugOutputTest, InformationWindowClosesAfterSixSecondsOrOnAClick) {
  std::ofstream(file_).flush();
  struct Case {
    const char* name;
    bool click;
    std::string line;
  };
  for (const Case& c : {Case{"timer", false, "INFOUNIT exits"},
                        Case{"click", true, "INFOUNIT user clicked on form"}}) {
    SCOPED_TRACE(c.name);
    // The file is emptied for each case, so the single newline counted below belongs to this case
    // alone.
    std::filesystem::resize_file(file_, 0);
    RecordingView view;
    InformationPresenter presenter(view, log_);
    presenter.FormShow();
    c.click ? presenter.Label3Click() : presenter.Timer1Timer();
    // A late tick or click after closing changes nothing.
    presenter.Timer1Timer();
    presenter.Label3Click();
    EXPECT_TRUE(presenter.closed());
    // The late tick and the late click each stop the timer again but close nothing, and the log
    // keeps one line.
    EXPECT_EQ(view.events,
              (std::vector<std::string>{"start 6000", "stop", "close", "stop", "stop"}));
    const std::string text = testing::ReadFileText(file_);
    EXPECT_NE(text.find("  -  " + c.line + "\r\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

}  // namespace
}  // namespace kavu::logon
