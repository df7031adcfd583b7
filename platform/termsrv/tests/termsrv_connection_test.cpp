// What an RDP client sends a session of kavu-termsrv: characters typed as unicode key events,
// arriving in a real X11 program, channel messages that no program reads yet, and channel
// messages sent before the server has activated the connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/accounts/account_store.h"
#include "platform/desktop/x_desktop.h"
#include "platform/sessions/channel_protocol.h"
#include "tests/support/terminal_server_fixture.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitUntil;

class ConnectionTest : public testing::TerminalServerFixture {};

TEST_F(ConnectionTest, UnicodeKeyEventsTypeIntoAProgramOfTheSession) {
  if (access("/usr/bin/xterm", X_OK) != 0) GTEST_SKIP() << "xterm is not installed";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // An xterm that copies what is typed into it to a file. It reads keys in the encoding of its
  // locale, which the session takes from the server's environment: that may be "C".
  const fs::path typed = dir_.path() / "typed";
  testing::RdpTestClient client(
      Client("/usr/bin/env LC_ALL=C.UTF-8 /usr/bin/xterm -u8 -T unicode-sink -geometry "
             "40x4+10+10 -e /usr/bin/tee " +
             typed.string()));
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

TEST_F(ConnectionTest, MessagesOnChannelsNoProgramOpenedAreDroppedAndTheConnectionStays) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  testing::RdpClientOptions o =
      Client(testing::ProgramPath("kavu-test-channel-peer").string() + " echo KAVUTST");
  o.channels = {"KAVUTST", "OTHER"};
  testing::RdpTestClient client(o);
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return client.ChannelOpen("OTHER"); }, 10s));
  // No program ever opens OTHER; KAVUTST's echo may not have opened its end yet either.
  ASSERT_TRUE(client.Send("OTHER", "nobody reads this"));
  ASSERT_TRUE(client.Send("KAVUTST", "early"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        client.Send("KAVUTST", "ping");
        return client.Receive("KAVUTST", 200ms).has_value();
      },
      20s))
      << "the connection did not outlive the messages";
  ASSERT_TRUE(client.Send("OTHER", "still nobody"));
  client.Send("KAVUTST", "last");
  EXPECT_TRUE(WaitUntil([&] { return client.Receive("KAVUTST", 1s) == "last"; }, 20s));
  std::optional<SessionInfo> s = Session(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ConnectState::kActive);
}

TEST_F(ConnectionTest, ChannelMessagesBeforeActivationLeaveTheServerToServeTheNextLogon) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // What a client's dynamic channel end sends first: its capabilities (version 1).
  const std::string caps_response("\x50\x00\x01\x00", 4);
  struct Case {
    const char* user;
    std::vector<std::pair<std::string, std::string>> early;
  };
  const Case cases[] = {
      {"alice", {{"drdynvc", caps_response}}},
      {"bob", {{"OTHER", "before activation"}}},
      {"carol", {{"drdynvc", caps_response}, {"OTHER", "x"}, {"KAVUTST", "early"}}},
  };
  platform::AccountStore accounts(*machine_, 1000);
  ASSERT_TRUE(accounts.AddUser("bob", "secret"));
  ASSERT_TRUE(accounts.AddUser("carol", "secret"));
  ASSERT_TRUE(accounts.AddUser("dave", "secret"));
  auto options = [&](const std::string& user) {
    testing::RdpClientOptions o =
        Client(testing::ProgramPath("kavu-test-channel-peer").string() + " echo KAVUTST");
    o.user = user;
    o.channels = {"KAVUTST", "OTHER", "drdynvc"};
    return o;
  };
  auto echoes = [](testing::RdpTestClient& client) {
    return WaitUntil(
        [&] {
          client.Send("KAVUTST", "ping");
          return client.Receive("KAVUTST", 200ms).has_value();
        },
        60s);
  };
  uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    ++id;
    testing::RdpClientOptions o = options(c.user);
    o.early_messages = c.early;
    testing::RdpTestClient client(o);
    std::string error;
    ASSERT_TRUE(client.Connect(60s, &error)) << error;
    // The channel manager still starts the dynamic channels once the connection is active.
    std::optional<std::string> caps = client.Receive("drdynvc", 60s);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->substr(0, 1), "\x50");
    EXPECT_TRUE(echoes(client));
    ASSERT_TRUE(
        WaitUntil([&] { return Session(id) && Session(id)->state == ConnectState::kActive; }, 60s));
    client.Disconnect();
    ASSERT_TRUE(WaitUntil(
        [&] { return Session(id) && Session(id)->state == ConnectState::kDisconnected; }, 60s));
  }

  // A program of the session cannot take the channel manager's own channel either.
  testing::RdpTestClient client(options("dave"));
  std::string error;
  ASSERT_TRUE(client.Connect(60s, &error))
      << "the server did not outlive the early messages: " << error;
  EXPECT_TRUE(echoes(client));
  testing::RunResult open = testing::RunProgram(
      {testing::ProgramPath("kavu-test-channel-peer").string(), "open", "drdynvc"},
      {machine_->RootEnvironmentEntry(), "KAVU_SESSION=" + std::to_string(id + 1)}, 60s);
  EXPECT_EQ(open.exit_code, 1) << open.output;
  EXPECT_EQ(open.output, std::to_string(static_cast<int>(ChannelStatus::kNotJoined)) + "\n");
  client.Disconnect();
  ASSERT_TRUE(WaitUntil(
      [&] { return Session(id + 1) && Session(id + 1)->state == ConnectState::kDisconnected; },
      60s));
  // The connections are torn down on the server's next turn; it is still there after them.
  testing::RdpTestClient last(options("alice"));
  ASSERT_TRUE(last.Connect(60s, &error)) << error;
  EXPECT_TRUE(echoes(last));
  EXPECT_TRUE(server_->running());
}

TEST_F(ConnectionTest, ClientMessagesAbove64KiBReachTheProgramWholeAndTooLargeOnesAreDropped) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The echo program reads into a buffer of the largest message and sends back each read: a
  // message cut into pieces comes back as more than one.
  testing::RdpClientOptions o =
      Client(testing::ProgramPath("kavu-test-channel-peer").string() + " echo KAVUTST");
  o.channels = {"KAVUTST"};
  testing::RdpTestClient client(o);
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  ASSERT_TRUE(WaitUntil(
      [&] {
        client.Send("KAVUTST", "ping");
        return client.Receive("KAVUTST", 200ms).has_value();
      },
      20s));
  while (client.Receive("KAVUTST", 300ms)) {
  }
  auto pattern = [](size_t size) {
    std::string m(size, '\0');
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>('a' + i % 23);
    return m;
  };
  for (size_t size : {size_t{65537}, size_t{66084}, kMaxChannelMessage}) {
    const std::string big = pattern(size);
    ASSERT_TRUE(client.Send("KAVUTST", big));
    std::optional<std::string> back = client.Receive("KAVUTST", 10s);
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(back->size(), size);
    EXPECT_TRUE(*back == big) << size;
  }
  // Past the limit a program's datagram cannot hold it: it is dropped, what follows is not.
  ASSERT_TRUE(client.Send("KAVUTST", pattern(kMaxChannelMessage + 1)));
  ASSERT_TRUE(client.Send("KAVUTST", "after"));
  EXPECT_EQ(client.Receive("KAVUTST", 10s), "after");
  std::optional<SessionInfo> s = Session(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ConnectState::kActive);
}

}  // namespace
}  // namespace kavu::platform
