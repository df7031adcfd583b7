/*
 * Tests LeftSessionWindows, which follows the seamless reports it is given to know which windows a
 * session still shows. On Leave it returns the messages that remove those windows. Note takes each
 * report in order. Leave returns UPDATE_START, one REM per window still shown and UPDATE_END, or
 * nothing when no window is left, and it forgets what it returned. The file also checks that the
 * program's left-session notice is such a tracker on the seamless channel, and that the tracker
 * keeps a bounded count.
 */
#include "shared/seamless_left_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/seamless_protocol.h"

namespace kavu::seamless {
namespace {

const Rect kRect{10, 20, 110, 220};

TEST(LeftSessionWindowsTest, UndoesOnlyTheWindowsStillShown) {
  struct Case {
    const char* what;
    std::vector<std::string> noted;
    std::vector<std::string> left;
  } cases[] = {
      {"nothing shown, nothing sent", {}, {}},
      {"one window",
       {SetMessage(7, "  Editor", kRect)},
       {UpdateStartMessage(), RemMessage(7), UpdateEndMessage()}},
      {"a removed window is not removed again",
       {SetMessage(7, "  Editor", kRect), SetMessage(8, "  Find", kRect), RemMessage(7)},
       {UpdateStartMessage(), RemMessage(8), UpdateEndMessage()}},
      {"all removed", {SetMessage(7, "  Editor", kRect), RemMessage(7)}, {}},
      {"a window set twice is removed once",
       {SetMessage(9, "  A", kRect), UpdMessage(9, "B", kRect), SetMessage(9, "  A", kRect)},
       {UpdateStartMessage(), RemMessage(9), UpdateEndMessage()}},
      {"what is not a report is passed over", {"SET", "garbage", FocMessage(3)}, {}},
  };
  // Each case gets a new tracker so that no window carries over. The last case shows that strings
  // ParseReport refuses, and FOC reports, leave the tracker empty.
  for (const Case& c : cases) {
    LeftSessionWindows windows;
    for (const std::string& m : c.noted) windows.Note(m);
    EXPECT_EQ(windows.Leave(), c.left) << c.what;
    // What was undone is forgotten.
    EXPECT_TRUE(windows.Leave().empty()) << c.what;
  }
}

TEST(LeftSessionWindowsTest, IsTheProgramsNoticeOnTheSeamlessChannel) {
  // The outer call yields a callable, and the second call makes the notice from it.
  std::unique_ptr<platform::LeftSessionNotice> notice = platform::ProgramLeftSessionNotices()();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->channel(), kChannelName);
  notice->Note(SetMessage(4242, "  Information", kRect));
  EXPECT_EQ(notice->Leave(),
            (std::vector<std::string>{UpdateStartMessage(), RemMessage(4242), UpdateEndMessage()}));
}

// A session that reports windows without end is held to a bound.
TEST(LeftSessionWindowsTest, KeepsABoundedNumberOfWindows) {
  LeftSessionWindows windows;
  for (uint32_t id = 1; id <= 5000; ++id) windows.Note(SetMessage(id, "  W", kRect));
  std::vector<std::string> left = windows.Leave();
  // 5000 distinct windows are noted but only 4096 are removed: 4096 REM messages plus UPDATE_START
  // and UPDATE_END make 4098.
  EXPECT_EQ(left.size(), 4096u + 2u);
}

}  // namespace
}  // namespace kavu::seamless
