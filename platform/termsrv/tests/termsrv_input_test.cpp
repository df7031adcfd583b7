// Characters an RDP client types as unicode key events, arriving in a real X11 program of its
// session on kavu-termsrv.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/desktop/x_desktop.h"
#include "tests/support/terminal_server_fixture.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitUntil;

class SessionInputTest : public testing::TerminalServerFixture {};

TEST_F(SessionInputTest, UnicodeKeyEventsTypeIntoAProgramOfTheSession) {
  if (access("/usr/bin/xterm", X_OK) != 0) GTEST_SKIP() << "xterm is not installed";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // An xterm that copies what is typed into it to a file.
  const fs::path typed = dir_.path() / "typed";
  testing::RdpTestClient client(Client(
      "/usr/bin/xterm -u8 -T unicode-sink -geometry 40x4+10+10 -e /usr/bin/tee " + typed.string()));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  const std::string display = SessionDisplay(1, 20s);
  ASSERT_FALSE(display.empty()) << "no program runs in the session";
  std::unique_ptr<XDesktop> desktop = XDesktop::Open(display, &error);
  ASSERT_NE(desktop, nullptr) << error;
  std::optional<WindowFacts> sink;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const WindowFacts& w : desktop->TopLevelWindows()) {
          if (w.title == "unicode-sink" && w.visible) sink = w;
        }
        return sink.has_value() && fs::exists(typed);
      },
      20s));
  // A click into it gives it the focus, whatever the window manager did.
  client.Click(static_cast<uint16_t>((sink->rect.left + sink->rect.right) / 2),
               static_cast<uint16_t>((sink->rect.top + sink->rect.bottom) / 2));
  ASSERT_TRUE(WaitUntil([&] { return desktop->ForegroundWindow() == sink->id; }, 10s));

  // Latin-1, Greek, the euro sign, CJK and a character outside the BMP (two code units), then
  // Return: most of them have no key on the session's keyboard map.
  const std::u16string text = u"Z\u00fcrich \u0391\u0392\u0393 \u20ac \U0001D11E \u65e5\u672c\r";
  for (char16_t unit : text) {
    client.SendUnicode(unit, true);
    client.SendUnicode(unit, false);
  }
  const std::string want = "Z\u00fcrich \u0391\u0392\u0393 \u20ac \U0001D11E \u65e5\u672c\n";
  auto read = [&] {
    std::ifstream in(typed);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(WaitUntil([&] { return read() == want; }, 15s)) << "typed: " << read();
}

}  // namespace
}  // namespace kavu::platform
