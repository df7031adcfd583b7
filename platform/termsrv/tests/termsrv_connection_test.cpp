// What an RDP client sends a session of kavu-termsrv: characters typed as unicode key events,
// arriving in a real X11 program, channel messages that no program reads yet or ever, and
// channel messages sent before the server has activated the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/accounts/account_store.h"
#include "platform/desktop/x_desktop.h"
#include "platform/sessions/channel_protocol.h"
#include "tests/support/rdp_flood.h"
#include "tests/support/terminal_server_fixture.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitUntil;

class ConnectionTest : public testing::TerminalServerFixture {};

// The resident memory of a process, in bytes; 0 when it cannot be read.
size_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

std::vector<std::string> LinesWith(const fs::path& file, const std::vector<std::string>& words) {
  std::ifstream in(file);
  std::vector<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    bool all = true;
    for (const std::string& w : words) all = all && line.find(w) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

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
  std::unique_ptr<XDesktop> desktop =
      XDesktop::Open(display, &error, testing::SessionDisplayAuthority(*machine_, 1, display));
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
  // Pings until one comes back, then takes the answers to the others: a ping still unanswered
  // when the client goes makes the program's write fail, which ends it and its session.
  auto echoes = [](testing::RdpTestClient& client) {
    const bool answered = WaitUntil(
        [&] {
          client.Send("KAVUTST", "ping");
          return client.Receive("KAVUTST", 200ms).has_value();
        },
        60s);
    for (int i = 0; i < 400 && client.Receive("KAVUTST", 500ms); ++i) {
    }
    return answered;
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

TEST_F(ConnectionTest, HandlesThatNeverReadCannotGrowTheServerAndAReaderLosesNothing) {
  const fs::path output = dir_.path() / "termsrv.out";
  ASSERT_NO_FATAL_FAILURE(StartServer(output.string()));
  // One program with eight handles of the channel that it never reads, and one that echoes.
  testing::RdpClientOptions o =
      Client(testing::ProgramPath("kavu-test-channel-peer").string() + " hoard KAVUTST 8");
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
  // All eight are open once the echo answers (they open first) and take what is sent.
  while (client.Receive("KAVUTST", 300ms)) {
  }
  const size_t before = ResidentBytes(server_->pid());
  ASSERT_GT(before, 0u);

  // 50 MiB for each of the eight, one message at a time: the reading handle gets every one.
  std::string big(kMaxChannelMessage, 'm');
  for (int i = 0; i < 400; ++i) {
    const std::string number = std::to_string(i);
    big.replace(0, number.size() + 1, number + ":");
    ASSERT_TRUE(client.Send("KAVUTST", big));
    std::optional<std::string> back = client.Receive("KAVUTST", 10s);
    ASSERT_TRUE(back) << "message " << i << " did not come back";
    ASSERT_EQ(back->substr(0, number.size() + 1), number + ":");
  }
  const size_t after = ResidentBytes(server_->pid());
  EXPECT_LT(after, before + (64u << 20))
      << "the server grew from " << (before >> 20) << " MiB to " << (after >> 20) << " MiB";

  // The drops were one burst: one line for it, not one per message.
  std::vector<std::string> drops = LinesWith(output, {"KAVUTST", "dropped"});
  EXPECT_GE(drops.size(), 1u) << "nothing says that messages were dropped";
  EXPECT_LE(drops.size(), 2u) << drops.size() << " lines, the first: " << drops.front();

  client.Send("KAVUTST", "after");
  EXPECT_EQ(client.Receive("KAVUTST", 10s), "after");
  std::optional<SessionInfo> s = Session(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ConnectState::kActive);
}

TEST_F(ConnectionTest, AFloodOfGarbageConnectionsGivesAFewLinesThatCountThem) {
  const fs::path output = dir_.path() / "termsrv.out";
  ASSERT_NO_FATAL_FAILURE(StartServer(output.string()));
  // Connections that send a few bytes of no protocol and close, as fast as they can.
  constexpr int kConnections = 300;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3389);
  ASSERT_EQ(inet_pton(AF_INET, machine_->address().c_str(), &a.sin_addr), 1);
  for (int i = 0; i < kConnections; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    ASSERT_EQ(send(fd, "\x16\x03junk", 6, MSG_NOSIGNAL), 6);
    close(fd);
  }
  // Each connection is a line about it, written or counted in a line of its kind.
  const std::regex counted(R"(\((\d+) more in the last second\)$)");
  auto seen = [&] {
    size_t n = 0;
    for (const std::string& line : LinesWith(output, {"connection from"})) {
      std::smatch m;
      n += std::regex_search(line, m, counted) ? std::stoul(m[1]) : 1;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return seen() >= kConnections; }, 60s)) << seen() << " counted";
  std::ifstream in(output);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_LE(lines, 40u) << text.substr(0, 4000);
}

bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

// An orange window that turns green at a key, and a point inside it.
constexpr uint16_t kWindowX = 220, kWindowY = 155;

std::string ColorWindowProgram() {
  return testing::ProgramPath("kavu-test-color-window").string() + " 120 80 200 150 FF8000";
}

bool WindowShows(testing::RdpTestClient& client, uint32_t rgb) {
  std::optional<uint32_t> p = client.Pixel(kWindowX, kWindowY);
  return p && Near(*p, rgb, 24);  // RemoteFX is lossy
}

TEST_F(ConnectionTest, AnIdleDesktopIsNotReadAgainAndAChangeStillArrives) {
  // The server's trace has a line for every read of a desktop.
  const fs::path output = dir_.path() / "termsrv.out";
  ASSERT_NO_FATAL_FAILURE(StartServer(output.string(), {}, {"KAVU_DEBUG=capture"}));
  auto grabs = [&] { return LinesWith(output, {"[capture]", " grabbed "}).size(); };
  testing::RdpTestClient client(Client(ColorWindowProgram()));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  auto shows = [&](uint32_t rgb) { return WindowShows(client, rgb); };
  ASSERT_TRUE(WaitUntil([&] { return shows(0xFF8000); }, 30s)) << "the window never came";
  EXPECT_GE(grabs(), 1u) << "no trace of the reads";

  // Whatever the desktop's start still draws is read; then nothing is drawn.
  size_t seen = grabs();
  auto last_change = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const size_t now = grabs();
        if (now != seen) last_change = std::chrono::steady_clock::now();
        seen = now;
        return std::chrono::steady_clock::now() - last_change > 1500ms;
      },
      40s))
      << "the idle desktop is read again and again: " << grabs() << " reads";
  const size_t idle_grabs = grabs();
  const uint64_t idle_frames = client.frames();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(grabs(), idle_grabs);
  EXPECT_EQ(client.frames(), idle_frames);

  // A key turns the window green: read and sent.
  client.MoveMouse(kWindowX, kWindowY);
  client.SendKey(0x1E, true);
  client.SendKey(0x1E, false);
  EXPECT_TRUE(WaitUntil([&] { return shows(0x00FF00); }, 20s)) << "the change did not arrive";
  EXPECT_GT(grabs(), idle_grabs);
  EXPECT_GT(client.frames(), idle_frames);
}

// The times the first thread of a process named `name` went to sleep and was woken, by its
// thread id (the threads it starts have its name as well).
std::map<int, uint64_t> Wakeups(pid_t pid, const std::string& name) {
  std::map<int, uint64_t> by_thread;
  std::error_code ec;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    if (!std::getline(in, line) || line != "Name:\t" + name) continue;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        by_thread[std::stoi(task.path().filename().string())] = std::stoull(line.substr(24));
      }
    }
  }
  if (by_thread.size() > 1) by_thread.erase(std::next(by_thread.begin()), by_thread.end());
  return by_thread;
}

// The wakeups between two counts, all told, and the threads that had them.
uint64_t WakeupsBetween(const std::map<int, uint64_t>& before, const std::map<int, uint64_t>& after,
                        std::string* who) {
  uint64_t total = 0;
  for (const auto& [tid, n] : after) {
    auto it = before.find(tid);
    const uint64_t d = n - (it != before.end() ? it->second : 0);
    if (d == 0) continue;
    total += d;
    *who += " thread " + std::to_string(tid) + ": " + std::to_string(d);
  }
  return total;
}

// The connection's own thread, once the desktop is still, sleeps until the client or the
// desktop has something for it.
TEST_F(ConnectionTest, AnIdleConnectionSleepsUntilSomethingHappens) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  testing::RdpTestClient client(Client(ColorWindowProgram()));
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  auto shows = [&](uint32_t rgb) { return WindowShows(client, rgb); };
  ASSERT_TRUE(WaitUntil([&] { return shows(0xFF8000); }, 30s)) << "the window never came";
  // Whatever the session's start still does settles first.
  std::map<int, uint64_t> before = Wakeups(server_->pid(), "rdp-connection");
  std::string who;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(1s);
        std::map<int, uint64_t> now = Wakeups(server_->pid(), "rdp-connection");
        who.clear();
        const bool quiet = WakeupsBetween(before, now, &who) <= 1;
        before = now;
        return quiet;
      },
      40s))
      << "the server never went quiet:" << who;
  before = Wakeups(server_->pid(), "rdp-connection");
  ASSERT_EQ(before.size(), 1u) << "the connection's thread is not found";
  std::this_thread::sleep_for(4s);
  who.clear();
  EXPECT_LE(WakeupsBetween(before, Wakeups(server_->pid(), "rdp-connection"), &who), 1u)
      << "woken while nothing happened:" << who;
  // And it still wakes for input: a key turns the window green.
  client.MoveMouse(kWindowX, kWindowY);
  client.SendKey(0x1E, true);
  client.SendKey(0x1E, false);
  EXPECT_TRUE(WaitUntil([&] { return shows(0x00FF00); }, 20s)) << "the change did not arrive";
}

TEST_F(ConnectionTest, TheServerGivesBackTheMemoryOfConnectionsThatWent) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto threads = [&] {
    std::ifstream in("/proc/" + std::to_string(server_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0ul;
  };
  const size_t idle_threads = threads();
  const size_t before = ResidentBytes(server_->pid());
  size_t peak = 0;
  for (int round = 0; round < 3; ++round) {
    // Connections that ask for TLS and wait in its handshake, a few from each of many
    // addresses, so that each address keeps within its share.
    testing::FloodOptions o;
    o.server = machine_->address();
    o.kind = testing::StallKind::kAfterRequest;
    o.connections = 60;
    o.sources = testing::FloodSources(15);
    testing::RdpFlood flood(o);
    std::string error;
    ASSERT_TRUE(flood.Start(&error)) << error;
    // Each has its thread at the handshake by now, or soon; the start's probe of the port may
    // have had one of its own when the threads were first counted.
    WaitUntil([&] { return threads() + 1 >= idle_threads + 60; }, 30s);
    std::this_thread::sleep_for(500ms);
    peak = std::max(peak, ResidentBytes(server_->pid()));
    flood.Stop();
    ASSERT_TRUE(WaitUntil([&] { return threads() <= idle_threads; }, 30s)) << threads();
  }
  ASSERT_GT(peak, before + (32u << 20)) << "the connections took too little to tell";
  size_t after = 0;
  WaitUntil(
      [&] {
        after = ResidentBytes(server_->pid());
        return after < before + (peak - before) / 4;
      },
      5s);
  EXPECT_LT(after, before + (peak - before) / 4)
      << "before " << (before >> 20) << " MiB, at the peak " << (peak >> 20) << " MiB, after "
      << (after >> 20) << " MiB";
}

}  // namespace
}  // namespace kavu::platform
