// The window reports over real X11 windows under an Xvfb with its window manager.
#include "session/window_reporter.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>

#include "platform/desktop/tests/test_windows.h"
#include "shared/seamless_protocol.h"
#include "tests/support/child_process.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::session {
namespace {

using namespace std::chrono_literals;
using platform::TestWindowSpec;
using testing::WaitUntil;

// Cuts each message to 60 characters plus "..." and shows 0x1B as '|', one indented line each, for
// failure output.
std::string Printable(const std::vector<std::string>& messages) {
  std::string out;
  for (std::string m : messages) {
    if (m.size() > 60) m = m.substr(0, 60) + "...";
    for (char& c : m) {
      if (c == '\x1B') c = '|';
    }
    out += "  " + m + "\n";
  }
  return out;
}

class WindowReporterTest : public testing::XvfbFixture {
 protected:
  void SetUp() override {
    XvfbFixture::SetUp();
    // Returns early when the base fixture skipped or failed, so no desktop is opened without a
    // display.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    desktop_ = platform::XDesktop::Open(display_name(), &error);
    ASSERT_NE(desktop_, nullptr) << error;
    windows_ = std::make_unique<platform::TestWindows>(display_name());
    ASSERT_TRUE(windows_->ok());
  }
  void TearDown() override {
    // Windows go first, then the desktop, then the display under them.
    windows_.reset();
    desktop_.reset();
    XvfbFixture::TearDown();
  }

  // One round as the handler runs it: the messages it wrote.
  std::vector<std::string> Round() {
    // sent_ is filled by the reporter's callback, so clearing it first leaves only this round's
    // messages.
    sent_.clear();
    reporter_.BeginRound();
    reporter_.ScanWindows(*desktop_);
    reporter_.EndRound();
    return sent_;
  }

  uint32_t Make(TestWindowSpec spec) {
    uint32_t w = windows_->Create(spec, true);
    EXPECT_NE(w, 0u) << "test window did not show";
    return w;
  }

  seamless::Rect RectOf(uint32_t w) {
    std::optional<platform::WindowFacts> f = desktop_->Facts(w);
    EXPECT_TRUE(f);
    // An empty rectangle when the window has no facts, after the expectation above has already
    // failed.
    if (!f) return {};
    return {f->rect.left, f->rect.top, f->rect.right, f->rect.bottom};
  }

  std::string Icon(uint32_t w) {
    std::string image = desktop_->ClassIcon(w);
    // The icon message built from the class icon the desktop reads for the window, as the reporter
    // should send it.
    return seamless::IcoMessage(
        w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
  }

  // Rounds until one writes nothing, so that the window manager's own changes have passed.
  void Settle() {
    // At most 20 rounds 50 ms apart, about one second, so a window manager that keeps changing
    // things cannot hold the test.
    for (int i = 0; i < 20 && !Round().empty(); ++i) std::this_thread::sleep_for(50ms);
  }

  std::unique_ptr<platform::XDesktop> desktop_;
  std::unique_ptr<platform::TestWindows> windows_;
  std::vector<std::string> sent_;
  // Records every message and reports each one as sent.
  WindowReporter reporter_{[this](const std::string& m) {
    sent_.push_back(m);
    return true;
  }};
};

TEST_F(WindowReporterTest, ANewWindowIsSetWithItsIconThenUpdatedOnceWithTheBareTitle) {
  TestWindowSpec spec;
  spec.net_name = "Editor";
  platform::AddIcon(&spec.net_icon, 32, 32, 0xFF3070C0);
  // Focus is not given at once: the first round is about the window alone.
  const uint32_t w = Make(spec);
  // Settle reports the window once; Forget then clears what the reporter knows, so the next round
  // treats it as new.
  Settle();
  reporter_.Forget();
  // Setting the current foreground as already seen keeps a FOC out of the first round.
  reporter_.set_last_foreground(desktop_->ForegroundWindow());
  const seamless::Rect rect = RectOf(w);
  const std::vector<std::string> first = Round();
  const std::vector<std::string> want_first = {seamless::UpdateStartMessage(),
                                               seamless::SetMessage(w, "**Editor", rect), Icon(w),
                                               seamless::UpdateEndMessage()};
  EXPECT_EQ(first, want_first) << Printable(first);
  // Only the start of the icon message is compared: ICO, the id, 0x1B and a fixed 16-character
  // start of the image.
  EXPECT_EQ(Icon(w).substr(0, 3 + std::to_string(w).size() + 1 + 16),
            "ICO" + std::to_string(w) + "\x1B" + "0000010001002020");
  // The round after the SET sends one UPD with the bare title, and the one after that sends
  // nothing.
  const std::vector<std::string> second = Round();
  const std::vector<std::string> want_second = {seamless::UpdateStartMessage(),
                                                seamless::UpdMessage(w, "Editor", rect),
                                                seamless::UpdateEndMessage()};
  EXPECT_EQ(second, want_second) << Printable(second);
  EXPECT_TRUE(Round().empty()) << "a quiet round writes nothing";
}

TEST_F(WindowReporterTest, AWindowGoneBeforeTheWindowManagerSawItIsRemovedAndItsFrameNotSet) {
  TestWindowSpec spec;
  spec.net_name = "Closing";
  const uint32_t w = Make(spec);
  Settle();
  // The window manager is held: the frame it made stays, empty, while the handler scans.
  testing::HeldProcess wm(display().wm_pid());
  ASSERT_TRUE(wm.held());
  xcb_connection_t* c = windows_->connection();
  // The client window goes while the empty frame made by the held window manager stays.
  xcb_destroy_window(c, w);
  // A round trip makes sure the server has handled the destroy before the scan.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const std::vector<std::string> gone = Round();
  const std::vector<std::string> want = {seamless::UpdateStartMessage(), seamless::RemMessage(w),
                                         seamless::UpdateEndMessage()};
  EXPECT_EQ(gone, want) << Printable(gone);
  // Once removed, the window is not reported again.
  EXPECT_TRUE(Round().empty()) << Printable(sent_);
}

TEST_F(WindowReporterTest, PrefixesCutsTitlesAndReportsChangesMinimisingAndHiding) {
  TestWindowSpec main;
  // 100 characters long; its SET keeps 79 of them after the "**" prefix.
  main.net_name = std::string(100, 'm');
  const uint32_t m = Make(main);
  TestWindowSpec tool;
  tool.net_name = "Palette";
  // The utility window and the transient one get the "  +" prefix instead of "**".
  tool.type = "UTILITY";
  tool.x = 300;
  const uint32_t t = Make(tool);
  TestWindowSpec owned;
  owned.net_name = "";
  owned.transient_for = m;
  owned.x = 500;
  const uint32_t o = Make(owned);
  // One round, then Forget, so the next round sets all three windows again.
  Round();
  reporter_.Forget();
  const std::vector<std::string> sets = Round();
  auto has = [](const std::vector<std::string>& v, const std::string& m) {
    return std::find(v.begin(), v.end(), m) != v.end();
  };
  EXPECT_TRUE(has(sets, seamless::SetMessage(m, "**" + std::string(79, 'm'), RectOf(m))))
      << Printable(sets);
  EXPECT_TRUE(has(sets, seamless::SetMessage(t, "  +Palette", RectOf(t)))) << Printable(sets);
  EXPECT_TRUE(has(sets, seamless::SetMessage(o, "  +", RectOf(o)))) << Printable(sets);
  Settle();

  // A title change with the rectangle unchanged: one UPD with the new bare text.
  xcb_connection_t* c = windows_->connection();
  auto atom = [&](const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r->atom;
    free(r);
    return a;
  };
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, t, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, 5,
                      "Tools");
  xcb_flush(c);
  // Waits until the desktop reads the new title, so the round does not run before the change
  // arrives.
  ASSERT_TRUE(WaitUntil([&] { return desktop_->Facts(t)->title == "Tools"; }, 5s));
  std::vector<std::string> changed = Round();
  std::vector<std::string> want = {seamless::UpdateStartMessage(),
                                   seamless::UpdMessage(t, "Tools", RectOf(t)),
                                   seamless::UpdateEndMessage()};
  EXPECT_EQ(changed, want) << Printable(changed);

  // Minimised: "-1,-1,-1,-1".
  ASSERT_TRUE(desktop_->Minimise(t));
  changed = Round();
  // A minimised window keeps its title and sends kMinimisedRect as its rectangle.
  EXPECT_TRUE(has(changed, seamless::UpdMessage(t, "Tools", seamless::kMinimisedRect)))
      << Printable(changed);
  Settle();

  // Hidden: REM each, in the order they were reported.
  auto set_place = [&](uint32_t w) {
    // Returns the index of w's SET in sets, or sets.size() when none is found.
    for (size_t i = 0; i < sets.size(); ++i) {
      if (sets[i].rfind("SET" + std::to_string(w) + "\x1B", 0) == 0) return i;
    }
    return sets.size();
  };
  std::vector<std::string> want_rems = {seamless::RemMessage(m), seamless::RemMessage(o)};
  // The REMs follow the order of the earlier SETs, not the order of unmapping below.
  if (set_place(o) < set_place(m)) std::swap(want_rems[0], want_rems[1]);
  xcb_unmap_window(c, o);
  xcb_unmap_window(c, m);
  xcb_flush(c);
  ASSERT_TRUE(
      WaitUntil([&] { return !desktop_->Facts(o)->visible && !desktop_->Facts(m)->visible; }, 5s));
  changed = Round();
  std::vector<std::string> rems;
  for (const std::string& s : changed) {
    if (s.rfind("REM", 0) == 0) rems.push_back(s);
  }
  EXPECT_EQ(rems, want_rems) << Printable(changed);
  EXPECT_EQ(changed.front(), seamless::UpdateStartMessage());
  EXPECT_EQ(changed.back(), seamless::UpdateEndMessage());
}

TEST_F(WindowReporterTest, AForegroundTheClientDoesNotKnowMakesAnEmptyRound) {
  // Two shown windows and one that is never mapped.
  TestWindowSpec shown;
  shown.net_name = "Shown";
  const uint32_t w = Make(shown);
  shown.net_name = "Newer";
  shown.x = 300;
  Make(shown);
  TestWindowSpec hidden;
  hidden.net_name = "Never shown";
  hidden.map = false;
  const uint32_t h = windows_->Create(hidden, true);
  ASSERT_NE(h, 0u);
  Settle();
  // The newer window took the focus when it showed; the older one gets it back.
  ASSERT_TRUE(desktop_->BringToFront(w));
  std::vector<std::string> focus = Round();
  // Bringing the older window to the front yields only its FOC inside start and end messages.
  EXPECT_EQ(focus,
            (std::vector<std::string>{seamless::UpdateStartMessage(), seamless::FocMessage(w),
                                      seamless::UpdateEndMessage()}))
      << Printable(focus);
  // The window manager's idea of the active window moves to one that was never reported.
  xcb_connection_t* c = windows_->connection();
  const char* name = "_NET_ACTIVE_WINDOW";
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // Sets the root's _NET_ACTIVE_WINDOW directly to the never-mapped window.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, r->atom, XCB_ATOM_WINDOW, 32, 1, &h);
  free(r);
  xcb_flush(c);
  ASSERT_TRUE(WaitUntil([&] { return desktop_->ForegroundWindow() == h; }, 5s));
  // The foreground is now a window the client never had reported, so the round holds start and end
  // only, with no FOC.
  std::vector<std::string> empty = Round();
  EXPECT_EQ(empty, (std::vector<std::string>{seamless::UpdateStartMessage(),
                                             seamless::UpdateEndMessage()}))
      << Printable(empty);
}

TEST_F(WindowReporterTest, AfterForgettingEveryVisibleWindowIsSetAgainInEnumerationOrder) {
  std::vector<uint32_t> made;
  for (int i = 0; i < 3; ++i) {
    TestWindowSpec s;
    s.net_name = "W" + std::to_string(i);
    s.x = 40 + 150 * i;
    // Each window gets its own icon colour, so the three icon messages differ.
    platform::AddIcon(&s.net_icon, 16, 16, 0xFF000000u | (0x40u << (8 * i)));
    made.push_back(Make(s));
  }
  Settle();
  reporter_.Forget();
  std::vector<std::string> again = Round();
  std::vector<std::string> want = {seamless::UpdateStartMessage()};
  // The expected order comes from TopLevelWindows, with hidden windows skipped and each SET
  // followed by its icon.
  for (const platform::WindowFacts& f : desktop_->TopLevelWindows()) {
    if (!f.visible) continue;
    want.push_back(seamless::SetMessage(f.id, "**" + f.title, RectOf(f.id)));
    want.push_back(Icon(f.id));
  }
  // The foreground was seen before the windows were forgotten: no FOC again.
  want.push_back(seamless::UpdateEndMessage());
  EXPECT_EQ(again, want) << Printable(again);
  // reported() counts the three windows known after the round.
  EXPECT_EQ(reporter_.reported(), 3u);
}

}  // namespace
}  // namespace kavu::session
