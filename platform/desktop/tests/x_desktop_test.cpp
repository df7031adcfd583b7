#include "platform/desktop/x_desktop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/desktop/tests/test_windows.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::platform {
namespace {

using testing::TempDir;
using testing::WaitUntil;

std::optional<WindowFacts> Listed(XDesktop& desktop, WindowId id) {
  for (const WindowFacts& f : desktop.TopLevelWindows()) {
    if (f.id == id) return f;
  }
  return std::nullopt;
}

// Position of a window in the stacking list, top first; -1 when not listed.
int StackPlace(XDesktop& desktop, WindowId id) {
  std::vector<WindowFacts> all = desktop.TopLevelWindows();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

class XDesktopTest : public testing::XvfbFixture {
 protected:
  void SetUp() override {
    XvfbFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    desktop_ = XDesktop::Open(display_name(), &error);
    ASSERT_NE(desktop_, nullptr) << error;
    windows_ = std::make_unique<TestWindows>(display_name());
    ASSERT_TRUE(windows_->ok());
  }
  void TearDown() override {
    windows_.reset();
    desktop_.reset();
    XvfbFixture::TearDown();
  }

  xcb_window_t Make(const TestWindowSpec& spec) {
    xcb_window_t w = windows_->Create(spec, display().wm_pid() > 0);
    EXPECT_NE(w, XCB_WINDOW_NONE) << "test window did not show";
    return w;
  }

  // Takes what the desktop tells until it has been quiet for a while.
  void WaitQuiet() {
    EXPECT_TRUE(WaitUntil([&] { return !desktop_->WaitForChange(std::chrono::milliseconds(300)); },
                          std::chrono::seconds(10)));
  }

  // Which of a program's requests the watching desktop tells of: each a change of a report but
  // the property no report reads and the window made without being shown.
  void ExpectChangesTold(bool focus_case) {
    desktop_->WatchChanges();
    xcb_connection_t* c = windows_->connection();
    TestWindowSpec spec;
    spec.latin1_name = "watched";
    xcb_window_t w = Make(spec);
    ASSERT_NE(w, XCB_WINDOW_NONE);
    const std::string note_name = "KAVU_TEST_NOTE";
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> note(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, note_name.size(), note_name.c_str()),
                              nullptr),
        &free);
    ASSERT_NE(note, nullptr);
    auto set_text = [&](xcb_atom_t atom, const std::string& text) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom, XCB_ATOM_STRING, 8,
                          static_cast<uint32_t>(text.size()), text.data());
    };
    struct Case {
      const char* what;
      std::function<void()> act;
      bool told;
    };
    std::vector<Case> cases = {
        {"moved",
         [&] {
           const uint32_t xy[] = {320, 240};
           xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
         },
         true},
        {"retitled", [&] { set_text(XCB_ATOM_WM_NAME, "renamed"); }, true},
        {"a property no report reads", [&] { set_text(note->atom, "note"); }, false},
        {"another window made, not shown",
         [&] {
           TestWindowSpec hidden;
           hidden.map = false;
           windows_->Create(hidden, false);
         },
         false},
        {"hidden", [&] { xcb_unmap_window(c, w); }, true},
        {"shown again", [&] { xcb_map_window(c, w); }, true},
    };
    if (focus_case) {
      cases.push_back(
          {"focused",
           [&] { xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME); },
           true});
    }
    cases.push_back({"gone", [&] { xcb_destroy_window(c, w); }, true});
    for (const Case& k : cases) {
      // As a reporter's round: the windows read, each watched from then on.
      desktop_->TopLevelWindows();
      WaitQuiet();
      k.act();
      // The request has reached the server once its answer to a later one is back.
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      EXPECT_EQ(desktop_->WaitForChange(k.told ? std::chrono::milliseconds(10000)
                                               : std::chrono::milliseconds(500)),
                k.told)
          << k.what;
    }
  }

  std::unique_ptr<XDesktop> desktop_;
  std::unique_ptr<TestWindows> windows_;
};

TEST_F(XDesktopTest, FactsOfRealWindows) {
  TestWindowSpec main_spec;
  main_spec.net_name = "Main \xE2\x9C\x93 window";
  xcb_window_t main = Make(main_spec);
  ASSERT_NE(main, XCB_WINDOW_NONE);

  struct Case {
    const char* what;
    TestWindowSpec spec;
    std::string title;
    bool owned;
    bool tool;
    bool visible;
    bool framed;
  };
  auto spec = [](auto change) {
    TestWindowSpec s;
    s.x = 300;
    s.y = 200;
    change(s);
    return s;
  };
  std::vector<Case> cases = {
      {"latin-1 name only", spec([](auto& s) { s.latin1_name = "Caf\xE9"; }), "Caf\xC3\xA9", false,
       false, true, true},
      {"UTF-8 name wins", spec([](auto& s) {
         s.net_name = "Neu";
         s.latin1_name = "Old";
       }),
       "Neu", false, false, true, true},
      {"dialog of main", spec([&](auto& s) {
         s.net_name = "Dialog";
         s.type = "DIALOG";
         s.transient_for = main;
       }),
       "Dialog", true, false, true, true},
      {"utility window", spec([](auto& s) {
         s.net_name = "Palette";
         s.type = "UTILITY";
       }),
       "Palette", false, true, true, true},
      {"toolbar of main", spec([&](auto& s) {
         s.net_name = "Bar";
         s.type = "TOOLBAR";
         s.transient_for = main;
       }),
       "Bar", true, true, true, true},
      {"popup menu", spec([](auto& s) {
         s.override_redirect = true;
         s.net_name = "menu";
       }),
       "menu", false, true, true, false},
      {"never shown", spec([](auto& s) {
         s.net_name = "hidden";
         s.map = false;
       }),
       "hidden", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xcb_window_t w = Make(c.spec);
    ASSERT_NE(w, XCB_WINDOW_NONE);
    std::optional<WindowFacts> f = Listed(*desktop_, w);
    ASSERT_TRUE(f.has_value()) << "not listed";
    std::optional<WindowFacts> alone = desktop_->Facts(w);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->rect, f->rect);
    EXPECT_EQ(alone->title, f->title);
    EXPECT_EQ(f->title, c.title);
    EXPECT_EQ(f->owner, c.owned ? main : 0u);
    EXPECT_EQ(f->tool_window, c.tool);
    EXPECT_EQ(f->visible, c.visible);
    EXPECT_FALSE(f->minimised);
    if (!c.visible) continue;
    int l, t, r, b;
    ASSERT_TRUE(windows_->ClientRect(w, &l, &t, &r, &b));
    if (c.framed) {
      // The frame holds the window and its title bar above it.
      EXPECT_LE(f->rect.left, l);
      EXPECT_LT(f->rect.top, t);
      EXPECT_GE(f->rect.right, r);
      EXPECT_GE(f->rect.bottom, b);
      EXPECT_EQ(r - l, c.spec.width);
    } else {
      EXPECT_EQ(f->rect, (WindowRect{l, t, r, b}));
    }
  }
  std::optional<WindowFacts> m = desktop_->Facts(main);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->title, main_spec.net_name);
  EXPECT_FALSE(m->tool_window);
}

TEST_F(XDesktopTest, FramesAndUnknownIdsAreNoWindows) {
  xcb_window_t w = Make({});
  ASSERT_NE(w, XCB_WINDOW_NONE);
  xcb_query_tree_reply_t* t = xcb_query_tree_reply(
      windows_->connection(), xcb_query_tree(windows_->connection(), w), nullptr);
  ASSERT_NE(t, nullptr);
  xcb_window_t frame = t->parent;
  free(t);
  EXPECT_TRUE(desktop_->IsWindow(w));
  EXPECT_FALSE(desktop_->IsWindow(frame));
  // The window manager's own windows, shown or not, are no visible windows of the desktop.
  std::vector<WindowId> shown;
  for (const WindowFacts& f : desktop_->TopLevelWindows()) {
    if (f.visible) shown.push_back(f.id);
  }
  EXPECT_EQ(shown, std::vector<WindowId>{w});
  for (WindowId bad : {0u, 0x7FFFFFFu}) {
    EXPECT_FALSE(desktop_->IsWindow(bad));
    EXPECT_FALSE(desktop_->Minimise(bad));
    EXPECT_FALSE(desktop_->BringToFront(bad));
    EXPECT_TRUE(desktop_->ClassIcon(bad).empty());
  }
}

TEST_F(XDesktopTest, AFrameLeftWithoutItsClientIsNoWindowAndAPlainTopLevelIsOne) {
  TestWindowSpec closing_spec;
  closing_spec.latin1_name = "closing";
  xcb_window_t closing = Make(closing_spec);
  ASSERT_NE(closing, XCB_WINDOW_NONE);
  xcb_connection_t* c = windows_->connection();
  xcb_query_tree_reply_t* t = xcb_query_tree_reply(c, xcb_query_tree(c, closing), nullptr);
  ASSERT_NE(t, nullptr);
  const xcb_window_t frame = t->parent;
  free(t);
  ASSERT_NE(frame, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root) << "not framed";
  WaitQuiet();

  TestWindowSpec popup_spec;
  popup_spec.latin1_name = "popup";
  popup_spec.override_redirect = true;
  TestWindowSpec waiting_spec;
  waiting_spec.latin1_name = "waiting";
  waiting_spec.map = false;
  xcb_window_t popup = XCB_WINDOW_NONE, waiting = XCB_WINDOW_NONE;
  {
    // The window manager does not see the client go: its frame stays, empty.
    testing::HeldProcess wm(display().wm_pid());
    ASSERT_TRUE(wm.held());
    xcb_destroy_window(c, closing);
    // Top-levels of no frame: one that bypasses the manager, one whose showing waits for it.
    popup = windows_->Create(popup_spec, false);
    waiting = windows_->Create(waiting_spec, false);
    xcb_map_window(c, waiting);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    std::vector<WindowFacts> listed = desktop_->TopLevelWindows();
    auto find = [&](xcb_window_t w) {
      return std::find_if(listed.begin(), listed.end(),
                          [&](const WindowFacts& f) { return f.id == w; });
    };
    EXPECT_TRUE(find(frame) == listed.end()) << "the empty frame is listed as a window";
    EXPECT_TRUE(find(closing) == listed.end());
    EXPECT_FALSE(desktop_->IsWindow(frame));
    EXPECT_FALSE(desktop_->Facts(frame).has_value());
    ASSERT_TRUE(find(popup) != listed.end());
    EXPECT_TRUE(find(popup)->visible);
    EXPECT_EQ(find(popup)->title, "popup");
    ASSERT_TRUE(find(waiting) != listed.end());
    EXPECT_FALSE(find(waiting)->visible);
    EXPECT_TRUE(desktop_->IsWindow(popup));
    EXPECT_TRUE(desktop_->IsWindow(waiting));
    for (const WindowFacts& f : listed) {
      EXPECT_TRUE(f.id == popup || f.id == waiting || !f.visible)
          << "an unknown window is shown: " << f.id << " \"" << f.title << "\"";
    }
  }
  // Let go, the manager frames the waiting window: it is listed by its own id, shown.
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::optional<WindowFacts> f = Listed(*desktop_, waiting);
        return f && f->visible && desktop_->Facts(waiting).has_value();
      },
      std::chrono::seconds(5)));
  EXPECT_FALSE(Listed(*desktop_, frame).has_value());
}

// The pixels of an .ico file as ImageMagick reads them (RGBA), 32 x 32 or nothing.
std::optional<std::string> DecodeWithImageMagick(const std::string& ico) {
  TempDir dir;
  std::filesystem::path file = dir.path() / "icon.ico";
  std::ofstream(file, std::ios::binary) << ico;
  testing::RunResult r =
      testing::RunProgram({"/usr/bin/convert", "ico:" + file.string(), "-depth", "8", "rgba:-"}, {},
                          std::chrono::seconds(20));
  if (r.exit_code != 0 || r.output.size() != 32 * 32 * 4) return std::nullopt;
  return r.output;
}

uint32_t PixelRgba(const std::string& rgba, int x, int y) {
  const auto* p = reinterpret_cast<const unsigned char*>(rgba.data()) + (y * 32 + x) * 4;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST_F(XDesktopTest, ClassIconIsA32PixelIcoFile) {
  if (!std::filesystem::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is missing";
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint32_t>> net_icons;  // size, ARGB
    uint32_t pixmap_colour;
    uint32_t left_rgba, right_rgba;  // expected pixels at (4,16) and (28,16)
  };
  std::vector<Case> cases = {
      {"exact size among others",
       {{16, 0xFFFF0000}, {32, 0xFF00FF00}, {48, 0xFF0000FF}},
       0,
       0x00FF00FF,
       0x00FF00FF},
      {"larger one scaled down", {{64, 0xFF0000FF}, {128, 0xFFFF0000}}, 0, 0x0000FFFF, 0x0000FFFF},
      {"small one scaled up", {{16, 0x80FF0000}}, 0, 0xFF000080, 0xFF000080},
      {"pixmap with mask", {}, 0x123456, 0x00000000, 0x123456FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestWindowSpec spec;
    for (auto [size, argb] : c.net_icons) AddIcon(&spec.net_icon, size, size, argb);
    spec.icon_pixmap_colour = c.pixmap_colour;
    xcb_window_t w = Make(spec);
    ASSERT_NE(w, XCB_WINDOW_NONE);
    std::string ico = desktop_->ClassIcon(w);
    ASSERT_FALSE(ico.empty());
    EXPECT_LE(ico.size(), 8192u);
    std::optional<std::string> rgba = DecodeWithImageMagick(ico);
    ASSERT_TRUE(rgba.has_value()) << "not a 32x32 icon";
    uint32_t left = PixelRgba(*rgba, 4, 16), right = PixelRgba(*rgba, 28, 16);
    // A fully transparent pixel has no colour to compare.
    if ((c.left_rgba & 0xFF) == 0) left &= 0xFF;
    EXPECT_EQ(left, c.left_rgba) << std::hex << left;
    EXPECT_EQ(right, c.right_rgba) << std::hex << right;
  }
  // A window without a (valid) icon gets the window manager's: openbox gives one. Without a
  // window manager it has none, as KeepsWindowStatesItself checks.
}

TEST_F(XDesktopTest, MinimiseRestoreAndForegroundRoundTrips) {
  TestWindowSpec a_spec, b_spec;
  a_spec.net_name = "A";
  b_spec.net_name = "B";
  b_spec.x = 400;
  xcb_window_t a = Make(a_spec);
  xcb_window_t b = Make(b_spec);
  ASSERT_NE(a, XCB_WINDOW_NONE);
  ASSERT_NE(b, XCB_WINDOW_NONE);
  EXPECT_TRUE(desktop_->WindowManagerRuns());
  // openbox gives a new window the focus a moment after it shows: let that settle first.
  ASSERT_TRUE(
      WaitUntil([&] { return desktop_->ForegroundWindow() == b; }, std::chrono::seconds(5)));

  ASSERT_TRUE(desktop_->BringToFront(a));
  EXPECT_EQ(desktop_->ForegroundWindow(), a);
  EXPECT_LT(StackPlace(*desktop_, a), StackPlace(*desktop_, b));
  ASSERT_TRUE(desktop_->BringToFront(b));
  EXPECT_EQ(desktop_->ForegroundWindow(), b);
  EXPECT_LT(StackPlace(*desktop_, b), StackPlace(*desktop_, a));

  ASSERT_TRUE(desktop_->Minimise(b));
  std::optional<WindowFacts> f = desktop_->Facts(b);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->minimised);
  EXPECT_TRUE(f->visible);  // a minimised window is still a shown one
  EXPECT_NE(desktop_->ForegroundWindow(), b);
  EXPECT_TRUE(desktop_->Minimise(b));  // already minimised: stays so
  EXPECT_TRUE(desktop_->Facts(b)->minimised);

  ASSERT_TRUE(desktop_->Restore(b));
  f = desktop_->Facts(b);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->minimised);
  EXPECT_TRUE(f->visible);
  ASSERT_TRUE(desktop_->BringToFront(b));
  EXPECT_EQ(desktop_->ForegroundWindow(), b);

  TestWindowSpec hidden;
  hidden.map = false;
  xcb_window_t h = Make(hidden);
  EXPECT_FALSE(desktop_->Facts(h)->visible);
  ASSERT_TRUE(desktop_->Show(h));
  EXPECT_TRUE(WaitUntil([&] { return desktop_->Facts(h)->visible; }, std::chrono::seconds(3)));
}

TEST_F(XDesktopTest, ChangesOfWindowsAreToldAndOthersAreNot) { ExpectChangesTold(false); }

TEST_F(XDesktopTest, AWindowManagerThatWentIsNoLongerSeen) {
  ASSERT_TRUE(desktop_->WindowManagerRuns());
  ASSERT_EQ(kill(display().wm_pid(), SIGTERM), 0);
  // Its marks stay on the root; its check window goes.
  EXPECT_TRUE(WaitUntil([&] { return !desktop_->WindowManagerRuns(); }, std::chrono::seconds(5)));
  EXPECT_EQ(desktop_->ForegroundWindow(), 0u);
}

// Puts DISPLAY back as it was when the test ends, however it ends.
struct DisplayVariable {
  DisplayVariable() : had(getenv("DISPLAY") != nullptr), value(had ? getenv("DISPLAY") : "") {}
  ~DisplayVariable() { had ? setenv("DISPLAY", value.c_str(), 1) : unsetenv("DISPLAY"); }
  bool had;
  std::string value;
};

TEST_F(XDesktopTest, TheCallersDesktopIsTheOneDisplayNames) {
  DisplayVariable keep;
  std::string error;
  unsetenv("DISPLAY");
  EXPECT_EQ(XDesktop::Open("", &error), nullptr);
  EXPECT_EQ(error, "no desktop: DISPLAY is not set");
  setenv("DISPLAY", display_name().c_str(), 1);
  xcb_window_t w = Make({});
  std::unique_ptr<XDesktop> own = XDesktop::Open("", &error);
  ASSERT_NE(own, nullptr) << error;
  EXPECT_TRUE(own->IsWindow(w));
}

TEST_F(XDesktopTest, ADesktopThatWentAnswersNothing) {
  xcb_window_t w = Make({});
  ASSERT_NE(w, XCB_WINDOW_NONE);
  windows_.reset();
  display().Stop();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(desktop_->TopLevelWindows().empty());
  EXPECT_FALSE(desktop_->Facts(w).has_value());
  EXPECT_EQ(desktop_->ForegroundWindow(), 0u);
  EXPECT_FALSE(desktop_->WindowManagerRuns());
  EXPECT_FALSE(desktop_->Minimise(w));
  EXPECT_TRUE(desktop_->ClassIcon(w).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

class XDesktopWithoutManagerTest : public XDesktopTest {
 protected:
  XDesktopWithoutManagerTest() { display_options_.window_manager = false; }
};

TEST_F(XDesktopWithoutManagerTest, ChangesOfWindowsAndTheFocusAreTold) { ExpectChangesTold(true); }

TEST_F(XDesktopWithoutManagerTest, KeepsWindowStatesItself) {
  EXPECT_FALSE(desktop_->WindowManagerRuns());
  TestWindowSpec spec;
  spec.net_name = "bare";
  xcb_window_t w = Make(spec);
  xcb_window_t other = Make({});
  ASSERT_NE(w, XCB_WINDOW_NONE);
  std::optional<WindowFacts> f = desktop_->Facts(w);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->rect, (WindowRect{40, 50, 240, 170}));  // no frame
  EXPECT_TRUE(f->visible);

  ASSERT_TRUE(desktop_->Minimise(w));
  EXPECT_TRUE(desktop_->Facts(w)->minimised);
  EXPECT_TRUE(desktop_->Facts(w)->visible);
  ASSERT_TRUE(desktop_->Restore(w));
  EXPECT_FALSE(desktop_->Facts(w)->minimised);
  ASSERT_TRUE(desktop_->BringToFront(w));
  EXPECT_EQ(desktop_->ForegroundWindow(), w);
  EXPECT_LT(StackPlace(*desktop_, w), StackPlace(*desktop_, other));
  EXPECT_TRUE(desktop_->ClassIcon(w).empty());
  // An icon list that claims more pixels than it holds is no icon.
  TestWindowSpec broken;
  broken.net_icon = {32, 32, 0xFFFF0000, 0xFFFF0000};
  EXPECT_TRUE(desktop_->ClassIcon(Make(broken)).empty());
}

}  // namespace
}  // namespace kavu::platform
