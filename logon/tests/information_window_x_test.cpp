// The information window as the user meets it: on an Xvfb with openbox, through Qt's xcb
// platform, read back from the X server.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "logon/information_window.h"
#include "logon/tests/logon_test_support.h"
#include "platform/desktop/x_desktop.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"
#include "tests/support/xcb_app.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::logon {
namespace {

using namespace std::chrono_literals;

struct FreeReply {
  void operator()(void* p) const { free(p); }
};

xcb_atom_t Atom(xcb_connection_t* c, const std::string& name) {
  std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.c_str()), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::vector<xcb_atom_t> Atoms(xcb_connection_t* c, xcb_window_t w, const std::string& property) {
  std::unique_ptr<xcb_get_property_reply_t, FreeReply> r(xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, Atom(c, property), XCB_ATOM_ATOM, 0, 64), nullptr));
  if (!r || r->format != 32) return {};
  const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
  return std::vector<xcb_atom_t>(v, v + xcb_get_property_value_length(r.get()) / 4);
}

// Pixels of a band of the window darker than the panels' grey and white: the label's text, the
// pictures, or a body not yet painted.
int DarkPixels(xcb_connection_t* c, xcb_window_t w, int top, int bottom, int width) {
  std::unique_ptr<xcb_get_image_reply_t, FreeReply> image(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, static_cast<int16_t>(top),
                    static_cast<uint16_t>(width), static_cast<uint16_t>(bottom - top), ~0u),
      nullptr));
  if (!image) return -1;
  const uint8_t* p = xcb_get_image_data(image.get());
  int dark = 0;
  for (int i = 0; i + 3 < xcb_get_image_data_length(image.get()); i += 4) {
    if (p[i] + p[i + 1] + p[i + 2] < 3 * 100) ++dark;
  }
  return dark;
}

class InformationWindowOnDesktopTest : public kavu::testing::XvfbFixture {
 protected:
  kavu::testing::TempMachine tm_;
};

TEST_F(InformationWindowOnDesktopTest, SaysWhatHappensAndTheWindowManagerCannotCloseOrResizeIt) {
  std::unique_ptr<QApplication> app = kavu::testing::XcbApp(display_name());
  testing::SwitchLogOn(tm_.machine());
  const DebugOutput log = DebugOutput::For(tm_.machine());
  xcb_connection_t* c = xcb_connect(display_name().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  std::string error;
  std::unique_ptr<platform::XDesktop> desktop = platform::XDesktop::Open(display_name(), &error);
  ASSERT_NE(desktop, nullptr) << error;

  InformationWindow window(log, "Starting Notepad...");
  window.show();
  // Qt's loop does not run until the window has been read as it was mapped: nothing of the
  // program has painted it yet.
  xcb_flush(app->nativeInterface<QNativeInterface::QX11Application>()->connection());
  std::optional<platform::WindowFacts> mapped;
  ASSERT_TRUE(kavu::testing::WaitUntil(
      [&] {
        for (const platform::WindowFacts& f : desktop->TopLevelWindows())
          if (f.title == "Information" && f.visible) mapped = f;
        return mapped.has_value();
      },
      10s));
  const int top_at_map = DarkPixels(c, mapped->id, 0, 41, 273);
  const int line_at_map = DarkPixels(c, mapped->id, 41, 59, 273);

  std::optional<platform::WindowFacts> shown;
  ASSERT_TRUE(kavu::testing::WaitUntil(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        for (const platform::WindowFacts& f : desktop->TopLevelWindows())
          if (f.title == "Information" && f.visible) shown = f;
        return shown && !Atoms(c, shown->id, "_NET_WM_ALLOWED_ACTIONS").empty();
      },
      10s));
  const std::vector<xcb_atom_t> actions = Atoms(c, shown->id, "_NET_WM_ALLOWED_ACTIONS");
  for (const char* border_icon : {"_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                                  "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_CLOSE"}) {
    EXPECT_EQ(std::count(actions.begin(), actions.end(), Atom(c, border_icon)), 0) << border_icon;
  }
  const std::vector<xcb_atom_t> state = Atoms(c, shown->id, "_NET_WM_STATE");
  EXPECT_EQ(std::count(state.begin(), state.end(), Atom(c, "_NET_WM_STATE_ABOVE")), 1)
      << "always on top";

  // Painted, the bottom panel (18 pixels under the white one) holds the line's text.
  const auto painted = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < painted) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(10ms);
  }
  const int line = DarkPixels(c, shown->id, 41, 59, 273);
  EXPECT_GT(line, 20) << "an empty line";
  // Mapped as it is painted, not black first.
  EXPECT_EQ(top_at_map, DarkPixels(c, shown->id, 0, 41, 273));
  EXPECT_EQ(line_at_map, line);

  // The window manager's close request does nothing: the window stays and nothing is logged.
  xcb_client_message_event_t close{};
  close.response_type = XCB_CLIENT_MESSAGE;
  close.format = 32;
  close.window = shown->id;
  close.type = Atom(c, "_NET_CLOSE_WINDOW");
  close.data.data32[1] = 2;  // from a pager: as the user asked
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_send_event(c, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&close));
  xcb_flush(c);
  const auto waited = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < waited) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(desktop->IsWindow(shown->id));
  EXPECT_TRUE(testing::LogMessages(tm_.machine()).empty());

  window.presenter().Label3Click();
  EXPECT_EQ(testing::LogMessages(tm_.machine()),
            std::vector<std::string>{"INFOUNIT user clicked on form"});
  xcb_disconnect(c);
}

}  // namespace
}  // namespace kavu::logon
