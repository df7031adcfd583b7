#include "platform/desktop/x_display.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <filesystem>
#include <set>
#include <thread>

#include "platform/desktop/x_authority.h"
#include "platform/desktop/x_connect.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::platform {
namespace {

using testing::StartTestDisplay;

struct Screen {
  bool connected = false;
  int width = 0, height = 0, depth = 0;
  bool wm = false;  // a live window manager's check window
};

Screen Look(const std::string& name) {
  Screen s;
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  if (xcb_connection_has_error(c) == 0) {
    s.connected = true;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    s.width = screen->width_in_pixels;
    s.height = screen->height_in_pixels;
    s.depth = screen->root_depth;
    xcb_ewmh_connection_t ewmh;
    if (xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr)) {
      xcb_window_t check = XCB_WINDOW_NONE, self = XCB_WINDOW_NONE;
      if (xcb_ewmh_get_supporting_wm_check_reply(
              &ewmh, xcb_ewmh_get_supporting_wm_check(&ewmh, screen->root), &check, nullptr) &&
          xcb_ewmh_get_supporting_wm_check_reply(
              &ewmh, xcb_ewmh_get_supporting_wm_check(&ewmh, check), &self, nullptr)) {
        s.wm = check == self;
      }
      xcb_ewmh_connection_wipe(&ewmh);
    }
  }
  xcb_disconnect(c);
  return s;
}

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

TEST(XDisplayTest, StartsAtTheSizeAskedWithItsWindowManagerAndStopsBoth) {
  struct Case {
    DisplayOptions options;
  };
  for (const Case& c : {Case{{1024, 768, 24, true}}, Case{{320, 200, 16, false}}}) {
    std::unique_ptr<XDisplay> d;
    StartTestDisplay(c.options, &d);
    if (IsSkipped() || HasFatalFailure()) return;
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), ":" + std::to_string(d->number()));
    EXPECT_TRUE(std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(d->number())));
    Screen s = Look(d->name());
    ASSERT_TRUE(s.connected);
    EXPECT_EQ(s.width, c.options.width);
    EXPECT_EQ(s.height, c.options.height);
    EXPECT_EQ(s.depth, c.options.depth);
    EXPECT_EQ(s.wm, c.options.window_manager);
    EXPECT_TRUE(Alive(d->server_pid()));
    EXPECT_EQ(Alive(d->wm_pid()), c.options.window_manager);

    pid_t server = d->server_pid(), wm = d->wm_pid();
    std::string name = d->name();
    d->Stop();
    d->Stop();
    EXPECT_FALSE(Alive(server));
    EXPECT_FALSE(Alive(wm));
    EXPECT_EQ(d->server_pid(), -1);
    EXPECT_FALSE(Look(name).connected);
  }
}

TEST(XDisplayTest, ADisplayWithACookieTakesOnlyClientsThatPresentIt) {
  DisplayOptions options{640, 480, 24, true};
  options.authorization = true;
  std::unique_ptr<XDisplay> d;
  StartTestDisplay(options, &d);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::filesystem::path file = d->authority_file();
  ASSERT_FALSE(file.empty());
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The window manager came up with it (Start waits for it), and so does a client of ours.
  EXPECT_TRUE(Alive(d->wm_pid()));
  std::string error;
  xcb_connection_t* c = ConnectDesktop(d->name(), &error, file);
  EXPECT_NE(c, nullptr) << error;
  if (c != nullptr) xcb_disconnect(c);
  // Without the cookie, and with another display's, the server says no.
  EXPECT_FALSE(Look(d->name()).connected);
  testing::TempDir dir;
  ASSERT_TRUE(NewXAuthorityFile(dir.path() / "other", d->number(), &error)) << error;
  EXPECT_EQ(ConnectDesktop(d->name(), &error, dir.path() / "other"), nullptr);

  d->Stop();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(XDisplayTest, DisplaysStartedAtOnceGetNumbersOfTheirOwn) {
  constexpr int kCount = 4;
  std::vector<std::unique_ptr<XDisplay>> displays(kCount);
  std::vector<std::string> errors(kCount);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i) {
      threads.emplace_back([&, i] {
        displays[i] = XDisplay::Start({640, 480, 24, false}, &errors[i]);
      });
    }
    for (std::thread& t : threads) t.join();
  }
  std::set<int> numbers;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_NE(displays[i], nullptr) << errors[i];
    numbers.insert(displays[i]->number());
    EXPECT_TRUE(Look(displays[i]->name()).connected) << displays[i]->name();
  }
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kCount));
}

TEST(XDisplayTest, DestructorStopsAServerThatIgnoresTerm) {
  std::unique_ptr<XDisplay> d;
  StartTestDisplay({200, 100, 24, false}, &d);
  if (IsSkipped() || HasFatalFailure()) return;
  int number = d->number();
  pid_t server = d->server_pid();
  // A stopped server cannot act on SIGTERM: it must be killed, and its lock cleared for it.
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  d.reset();
  EXPECT_FALSE(Alive(server));
  EXPECT_FALSE(std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)));
}

TEST(XDisplayTest, RefusesOptionsItCannotServe) {
  struct Case {
    DisplayOptions options;
    std::string expect;
  };
  for (const Case& c : std::vector<Case>{{{0, 768, 24, false}, "size"},
                                         {{1024, 8193, 24, false}, "size"},
                                         {{1024, 768, 32, false}, "depth"}}) {
    std::string error;
    EXPECT_EQ(XDisplay::Start(c.options, &error), nullptr);
    EXPECT_NE(error.find(c.expect), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kavu::platform
