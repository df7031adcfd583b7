/*
 * Tests FarmCommandClient::SendFarmCommand against an emulated farm node and against RawPeer, a
 * one-connection TCP listener that records what the client sent and answers with a canned reply.
 * DrippingPeer supplies a reply slow enough to test the overall deadline. The tests also cover
 * ReadFarmClientSettings defaults and registry overrides, and ClientLog's rule of writing only
 * while its file exists. The fixture creates the log file before any client runs, so LogText can
 * check what was logged.
 */
#include "client/farm_command_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/tests/dripping_peer.h"
#include "client/tests/test_addresses.h"
#include "platform/net/tcp_listener.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/fake_registry.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/temp_machine.h"

namespace kavu::client {
namespace {

using namespace std::chrono_literals;

// A peer that records every byte of one connection (until the client's line end or 300 ms of
// quiet), then writes `reply` and, unless `hold`, closes.
class RawPeer {
 public:
  // Port 0 lets the system pick a free port; the serving thread starts only when binding worked,
  // so an empty address() tells the test the peer failed.
  RawPeer(std::string reply, bool hold = false) : reply_(std::move(reply)), hold_(hold) {
    listener_ = platform::TcpListener::Bind(UniqueTestAddress(), 0);
    if (listener_) thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before Shutdown so that a Serve loop woken by the shutdown, or one holding after
  // its reply, sees it and returns before join.
  ~RawPeer() {
    stop_ = true;
    if (listener_) listener_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return listener_ ? listener_->address() : ""; }
  int port() const { return listener_ ? listener_->port() : 0; }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool connected() const { return connected_; }

 private:
  // Serves exactly one connection; the 50 ms accept wait lets the loop notice stop_ when no client
  // ever comes.
  void Serve() {
    std::optional<platform::TcpStream> s;
    while (!stop_ && !s) s = listener_->Accept(50ms);
    if (!s) return;
    connected_ = true;
    std::string got;
    char buffer[4096];
    while (true) {
      // Each read waits up to 300 ms, so a client that sends no line end is recorded once it falls
      // quiet or closes.
      platform::IoResult r = s->ReadSome(buffer, sizeof buffer, 300ms);
      if (!r.ok()) break;
      got.append(buffer, r.bytes);
      if (got.back() == '\r' || got.back() == '\n') break;
    }
    {
      std::lock_guard lock(mutex_);
      // Stored under the mutex because received() is called from the test thread while Serve may
      // still run.
      received_ = got;
    }
    // A failed write is ignored; the test then sees it through the client's result.
    s->WriteAll(reply_, 5s);
    while (hold_ && !stop_) std::this_thread::sleep_for(20ms);
  }

  std::string reply_;
  // When true, the connection stays open after the reply, so the client can only finish through
  // its own time-out or size limit.
  bool hold_;
  std::optional<platform::TcpListener> listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

class FarmCommandClientTest : public ::testing::Test {
 protected:
  // Creates the empty log file up front; ClientLog drops lines while its file is missing (see
  // ClientLogTest).
  FarmCommandClientTest() { std::ofstream(log_dir_.path() / ClientLog::kFileName).close(); }

  // The secret callback returns a fixed string, and default settings apply unless a test passes
  // its own.
  FarmCommandClient Client(FarmClientSettings settings = {}) {
    return FarmCommandClient(
        resolver_, log_, [] { return std::string("unused"); }, settings);
  }
  std::string LogText() {
    std::ifstream in(log_.file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::TempDir log_dir_;
  ClientLog log_{log_dir_.path()};
  testing::FakeResolver resolver_;
};

// Uses a real command service on one emulated node whose file lists two servers; the resolver maps
// only "TS1" to it.
TEST_F(FarmCommandClientTest, AsksARealDronel) {
  farm_testing::EmulatedFarm farm(1);
  farm.Write(1, {{"BRAX_SVR.TXT", {"TS1", "TS2"}}});
  ASSERT_TRUE(farm.StartDronel(1));
  resolver_.Add("TS1", farm.Address(1));
  FarmCommandClient client = Client();

  struct Case {
    std::string server;
    std::string command;
    std::string expected;
  };
  // Cases cover a resolved name, a raw address with a trailing LF, a lower-case name for a missing
  // file (empty reply), arguments with an embedded CR or NUL (refused before sending), and an
  // unresolvable host.
  for (const Case& c : std::vector<Case>{
           {"TS1", "GETFILEBRAX_SVR.TXT", "TS1\x1bTS2"},
           {farm.Address(1), "GETFILEBRAX_SVR.TXT\n", "TS1\x1bTS2"},
           {"ts1", "GETFILENO_SUCH.TXT", ""},
           // An argument that holds a line end is refused, not sent as two commands.
           {"TS1", "GETFILEBRAX_SVR.TXT\rSRVLOAD", std::string(kErrSendCmd)},
           {"TS1", std::string("GETFILE\0X", 9), std::string(kErrSendCmd)},
           {"NOWHERE", "GETFILEBRAX_SVR.TXT", std::string(kErrConnecting)},
       }) {
    EXPECT_EQ(client.SendFarmCommand(c.server, kFarmCommandPort, c.command), c.expected)
        << c.server << " " << c.command;
  }
  std::string log = LogText();
  // The log names the command and the server as given, with port 30000, and the reply with its two
  // lines joined by an ESC byte.
  EXPECT_NE(log.find("> SEND_COMMAND GETFILEBRAX_SVR.TXT to TS1:30000"), std::string::npos) << log;
  EXPECT_NE(log.find("> Return result - TS1\x1bTS2"), std::string::npos);

  // Once the service stops, the same server name gives the connect error.
  farm.StopDronel(1);
  EXPECT_EQ(client.SendFarmCommand("TS1", kFarmCommandPort, "SRVLOAD"), kErrConnecting);
}

TEST_F(FarmCommandClientTest, SendsTheLineEndRuleAndReadsToNulOrLf) {
  struct Case {
    std::string command;
    std::string reply;
    std::string sent;
    std::string expected;
  };
  const std::string big(500000, 'x');
  // A command without a line end gets a CR; one ending in LF or CR is sent unchanged. The reply is
  // cut at its first NUL or LF, CR is kept inside it, a reply closed without terminator is
  // returned whole, and a 500000-byte reply fits under the default size limit.
  for (const Case& c : std::vector<Case>{
           {"GETFILEBRAX_SVR.TXT", std::string("1\0", 2), "GETFILEBRAX_SVR.TXT\r", "1"},
           {"XTNLIST u d\n", "ONE\nTWO", "XTNLIST u d\n", "ONE"},
           {"SRVLOAD\r", std::string("a\rb\0c", 5), "SRVLOAD\r", "a\rb"},
           {"SRVLOAD", "cut before its end", "SRVLOAD\r", "cut before its end"},
           {"XTNLIST u d\n", big + '\0', "XTNLIST u d\n", big},
       }) {
    RawPeer peer(c.reply);
    ASSERT_FALSE(peer.address().empty());
    EXPECT_EQ(Client().SendFarmCommand(peer.address(), peer.port(), c.command), c.expected)
        << c.command;
    EXPECT_EQ(peer.received(), c.sent);
  }
}

// Both peers hold the connection open: one never answers, the other sends 5000 bytes with no
// terminator, more than the 1000-byte limit. Both must end in kErrTimeout.
TEST_F(FarmCommandClientTest, BoundsAMuteServerAndAnEndlessReply) {
  FarmClientSettings settings;
  settings.reply_timeout = 300ms;
  settings.max_reply_bytes = 1000;
  {
    RawPeer mute("", /*hold=*/true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Client(settings).SendFarmCommand(mute.address(), mute.port(), "SRVLOAD"),
              kErrTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  RawPeer flood(std::string(5000, 'y'), /*hold=*/true);
  EXPECT_EQ(Client(settings).SendFarmCommand(flood.address(), flood.port(), "SRVLOAD"),
            kErrTimeout);
}

// Each byte comes well within the time-out; the reply as a whole does not.
TEST_F(FarmCommandClientTest, TheReplyTimeOutBoundsADrippingReplyAsAWhole) {
  // Forty bytes at one a second would take about forty seconds; with a 2500 ms deadline the call
  // must end well before 20 s, although each single read succeeds quickly.
  DrippingPeer drip(UniqueTestAddress(), 0, /*bytes=*/40);
  ASSERT_TRUE(drip.ok());
  FarmClientSettings settings;
  settings.reply_timeout = 2500ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Client(settings).SendFarmCommand(drip.address(), drip.port(), "SRVLOAD"), kErrTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the server held the command";
}

// RawPeer accepts one connection only, so receiving "SRVLOAD\r" later shows that the empty command
// opened none.
TEST_F(FarmCommandClientTest, SendsNothingForAnEmptyCommandOrAHalfSetRelay) {
  RawPeer peer(std::string("OK\0", 3));
  FarmCommandClient client = Client();
  EXPECT_EQ(client.SendFarmCommand(peer.address(), peer.port(), ""), "");
  // Only the address of a relay: the command goes direct.
  client.SetRelay("relay.test", "");
  EXPECT_EQ(client.SendFarmCommand(peer.address(), peer.port(), "SRVLOAD"), "OK");
  EXPECT_EQ(peer.received(), "SRVLOAD\r");
}

// The log keeps the DOAPP word on entry and exit but none of the text after it.
TEST_F(FarmCommandClientTest, ADoappCommandLogsOnlyItsWord) {
  RawPeer peer(std::string("0\0", 2));
  EXPECT_EQ(Client().SendFarmCommand(peer.address(), peer.port(), "DOAPPsecretcredentials"), "0");
  std::string log = LogText();
  EXPECT_NE(log.find("SEND_COMMAND DOAPP to "), std::string::npos) << log;
  EXPECT_NE(log.find("EXIT SEND_COMMAND DOAPP"), std::string::npos) << log;
  EXPECT_EQ(log.find("secretcredentials"), std::string::npos) << log;
}

// An empty registry gives the defaults: 30 s for both time-outs, 64 MiB for replies and no CA
// file.
TEST(FarmClientSettingsTest, TakesTheMachinesValuesAndKeepsDefaultsForTheRest) {
  testing::FakeRegistry reg;
  FarmClientSettings defaults = ReadFarmClientSettings(reg);
  EXPECT_EQ(defaults.connect_timeout, 30s);
  EXPECT_EQ(defaults.reply_timeout, 30s);
  EXPECT_EQ(defaults.max_reply_bytes, 64u << 20);
  EXPECT_EQ(defaults.relay_ca_file, "");
  using platform::Hive;
  using platform::kClientKey;
  // The DWORD is read as milliseconds: 1500 becomes 1500 ms.
  ASSERT_EQ(platform::WriteRegDword(reg, Hive::kLocalMachine, kClientKey, kReplyTimeoutValue, 1500),
            platform::kErrorSuccess);
  // Zero would wait for nothing: the default stays.
  ASSERT_EQ(platform::WriteRegDword(reg, Hive::kLocalMachine, kClientKey, kConnectTimeoutValue, 0),
            platform::kErrorSuccess);
  ASSERT_EQ(platform::WriteRegString(reg, Hive::kLocalMachine, kClientKey, kRelayCaFileValue,
                                     "/etc/kavu/relay-ca.pem"),
            platform::kErrorSuccess);
  ASSERT_EQ(platform::WriteRegString(reg, Hive::kLocalMachine, kClientKey, kRelayPinValue, "AB:CD"),
            platform::kErrorSuccess);
  FarmClientSettings read = ReadFarmClientSettings(reg);
  EXPECT_EQ(read.reply_timeout, 1500ms);
  EXPECT_EQ(read.connect_timeout, 30s);
  EXPECT_EQ(read.relay_ca_file, "/etc/kavu/relay-ca.pem");
  EXPECT_EQ(read.relay_pin_sha256, "AB:CD");
}

// A line added before the file exists does not create the file; after it exists, lines are
// appended, each ending in "> kept" and a CR.
TEST(ClientLogTest, WritesOnlyWhileTheFileExists) {
  testing::TempDir dir;
  ClientLog log(dir.path());
  log.AddToLog("dropped");
  EXPECT_FALSE(std::filesystem::exists(log.file()));
  std::ofstream(log.file()).close();
  log.AddToLog("kept");
  std::ifstream in(log.file());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_TRUE(line.ends_with("> kept\r")) << line;
}

}  // namespace
}  // namespace kavu::client
