// The status message's window as the server shows it the moment it is mapped, under an Xvfb with
// openbox, before the program has had a turn to paint it.
#include "platform/msgina/status_window.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/desktop/x_desktop.h"
#include "tests/support/child_process.h"
#include "tests/support/xcb_app.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;

// The window's inside as the server holds it: 32 bits a pixel, the padding byte cleared.
std::string Pixels(xcb_connection_t* c, xcb_window_t w) {
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  if (g == nullptr) return {};
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, g->width, g->height, ~0u), nullptr);
  free(g);
  if (image == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(xcb_get_image_data(image)),
                  static_cast<size_t>(xcb_get_image_data_length(image)));
  free(image);
  for (size_t i = 3; i < out.size(); i += 4) out[i] = 0;
  return out;
}

double ShareOf(const std::string& pixels, const std::function<bool(size_t)>& pick) {
  size_t n = pixels.size() / 4, hits = 0;
  for (size_t i = 0; i < n; ++i) hits += pick(i) ? 1 : 0;
  return n == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(n);
}

class StatusWindowTest : public testing::XvfbFixture {};

TEST_F(StatusWindowTest, IsNeverMappedWithAnUnpaintedBody) {
  std::unique_ptr<QApplication> app = testing::XcbApp(display_name());
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  ASSERT_NE(x11, nullptr);
  xcb_connection_t* c = xcb_connect(display_name().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  std::string error;
  std::unique_ptr<XDesktop> desktop = XDesktop::Open(display_name(), &error);
  ASSERT_NE(desktop, nullptr) << error;

  StatusWindow status;
  ASSERT_TRUE(status.Show(u"Authenticating", u"Looking for the least loaded server..."));
  // Qt's loop does not run from here until the window has been read: nothing of the program
  // paints it, only what the server was given before it was mapped.
  xcb_flush(x11->connection());
  std::optional<WindowFacts> shown;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const WindowFacts& f : desktop->TopLevelWindows())
          if (f.title == "Authenticating" && f.visible) shown = f;
        return shown.has_value();
      },
      10s));
  const std::string at_map = Pixels(c, shown->id);
  ASSERT_FALSE(at_map.empty());

  // Now the program paints; what it shows then is the window's real look.
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(10ms);
  }
  const std::string painted = Pixels(c, shown->id);
  ASSERT_EQ(painted.size(), at_map.size());
  auto black = [](const std::string& p) {
    return [&p](size_t i) { return p.compare(i * 4, 4, std::string(4, '\0')) == 0; };
  };
  EXPECT_LT(ShareOf(painted, black(painted)), 0.5) << "the painted window is no status window";
  EXPECT_LT(ShareOf(at_map, black(at_map)), 0.1) << "mapped with a black body";
  EXPECT_GT(
      ShareOf(at_map, [&](size_t i) { return at_map.compare(i * 4, 4, painted, i * 4, 4) == 0; }),
      0.99)
      << "mapped before it was painted";

  status.Remove();
  xcb_disconnect(c);
}

}  // namespace
}  // namespace kavu::platform
