// Wendra as the service KAVUTRANSEC of an emulated machine, started by kavu-sc, with a real
// TLS peer (openssl s_client) and the suite's own client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/eventlog/event_log.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/service_manager.h"
#include "relay/relay_settings.h"
#include "relay/tests/tls_test_client.h"
#include "shared/db_file_container.h"
#include "shared/global_unit.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::relay {
namespace {

using namespace std::chrono_literals;
using kavu::testing::ProgramPath;
using kavu::testing::RunProgram;
using kavu::testing::WaitUntil;
using testing::EchoServer;
using testing::ExchangeBothWays;
using testing::PipedChild;
using testing::TlsTunnelClient;

class WendraProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program";
    // SSL_Bind2IP and RDPLoopbackIP are left unset: on this machine their defaults 0.0.0.0 and
    // 127.0.0.1 mean its own address, where the echo server listens.
    Set(kPortValue, std::to_string(tls_port_));
    Set(kRdpPortValue, std::to_string(echo_.port()));
    Set(kKeyPoolValue, "2");
    std::ofstream(log_path_).flush();
    ASSERT_TRUE(CreateContainer(machine_.machine().StorePath().string()));
    // The service's current directory: a log file there is not the service's.
    std::ofstream(machine_.machine().SystemDirectory() / "kavussldebug.txt").flush();

    ASSERT_EQ(RunProgram({ProgramPath("wendra").string(), "/INSTALL"}, env_).exit_code, 0)
        << ProgramPath("wendra");
    started_ = true;  // a start that fails part-way is cleaned up too
    ASSERT_EQ(Sc({"start", "KAVUTRANSEC", "--wait"}), 0);
    ASSERT_TRUE(WaitUntil([&] {
      int fd = testing::ConnectTcp(ip(), tls_port_);
      if (fd >= 0) close(fd);
      return fd >= 0;
    })) << "wendra does not listen";
  }

  void TearDown() override {
    if (!started_) return;
    Sc({"stop", "KAVUTRANSEC", "--wait"});
    // Whatever happened above, the service process does not outlive the test.
    platform::ServiceManager manager(machine_.machine());
    platform::ServiceStatus status;
    if (manager.Query("KAVUTRANSEC", &status) == platform::ScResult::kOk && status.pid > 0 &&
        kill(status.pid, 0) == 0 && status.state != platform::kServiceStopped) {
      kill(status.pid, SIGKILL);
    }
  }

  const std::string& ip() const { return machine_.machine().address(); }

  void Set(std::string_view name, const std::string& value) {
    platform::WriteRegString(registry_, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                             name, value);
  }

  int Sc(std::vector<std::string> args) {
    args.insert(args.begin(), ProgramPath("kavu-sc").string());
    return RunProgram(args, env_).exit_code;
  }

  std::string LogText() {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  PipedChild SClient() {
    return PipedChild({"openssl", "s_client", "-connect", ip() + ":" + std::to_string(tls_port_),
                       "-quiet", "-nocommands"});
  }

  kavu::testing::TempMachine machine_;
  platform::SqliteRegistry registry_{machine_.machine()};
  std::vector<std::string> env_ = {machine_.machine().RootEnvironmentEntry()};
  std::filesystem::path log_path_ = machine_.machine().VelmgateDirectory() / "kavussldebug.txt";
  uint16_t tls_port_ = testing::FreePort("127.0.0.11");
  EchoServer echo_{machine_.machine().address()};
  bool started_ = false;
};

TEST_F(WendraProcessTest, RelaysOpensslAndOwnClientByteForByteBothWaysAtOnce) {
  const std::string data = testing::RandomBytes(1 << 20, 11);
  {
    PipedChild s_client = SClient();
    std::string back =
        ExchangeBothWays(s_client.stdin_fd(), s_client.stdout_fd(), data, data.size());
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "s_client: the relayed bytes differ";
    for (int i = 0; i < 20; ++i) {
      std::string one(1, static_cast<char>(200 + i));
      ASSERT_EQ(ExchangeBothWays(s_client.stdin_fd(), s_client.stdout_fd(), one, 1, 5s), one);
    }
  }
  {
    TlsTunnelClient client;
    ASSERT_TRUE(client.Connect(ip(), tls_port_)) << client.error();
    EXPECT_EQ(client.peer_common_name(), "TS1") << "myFQDN unset: the machine's name";
    int fd = client.StartTunnel();
    std::string back = ExchangeBothWays(fd, fd, data, data.size());
    EXPECT_TRUE(back == data) << "own client: " << back.size() << " bytes back";
    for (int i = 0; i < 20; ++i) {
      std::string one(1, static_cast<char>(i));
      ASSERT_EQ(ExchangeBothWays(fd, fd, one, 1, 5s), one);
    }
  }
  EXPECT_EQ(echo_.accepted(), 2);
  std::string log = LogText();
  EXPECT_NE(log.find("> LoopbackIP    = 127.0.0.1\r\n"), std::string::npos) << log;
  EXPECT_EQ(std::filesystem::file_size(machine_.machine().SystemDirectory() / "kavussldebug.txt"),
            0u)
      << "the log is only the one in the machine's Velmgate folder";
  EXPECT_NE(log.find("> LoopbackPort  = " + std::to_string(echo_.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("> Connection to LoopbackIP:LoopbackPort ok\r\n"), std::string::npos);

  std::vector<std::string> events;
  for (const platform::EventEntry& e : platform::FileEventLog::ReadAll(machine_.machine())) {
    if (e.source == "KAVUTRANSEC") {
      ASSERT_EQ(e.strings.size(), 2u);
      EXPECT_EQ(e.strings[0], "KAVUTRANSEC");
      EXPECT_EQ(e.type, platform::EventType::kInformation);
      events.push_back(e.strings[1]);
    }
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{"Kavu RDP SSL/TLS service startup", "Relay mode not enabled",
                                      "Start SSL/TLS main thread"}));

  std::optional<platform::ServiceConfig> record =
      platform::ServiceManager(machine_.machine()).Config("kavutransec");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "KAVUTRANSEC");
  EXPECT_EQ(record->display_name, "Kavu TLS/SSL Support Service");
  EXPECT_EQ(RunProgram({ProgramPath("wendra").string(), "/INSTALL"}, env_).exit_code, 1)
      << "a second installation is refused";
  TlsTunnelClient still;
  EXPECT_TRUE(still.Connect(ip(), tls_port_)) << still.error();
}

TEST_F(WendraProcessTest, InvalidTargetClosesOpensslClientAfterTheHandshake) {
  Set(kRdpPortValue, "&INVALID&");  // read for every connection
  PipedChild s_client = SClient();
  EXPECT_TRUE(testing::WaitForClose(s_client.stdout_fd(), 10s));
  std::string log = LogText();
  // The values are logged only once the handshake is done.
  EXPECT_NE(log.find("> LoopbackPort  = &INVALID&\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Enter comms loop"), std::string::npos) << log;
  EXPECT_EQ(echo_.accepted(), 0);
}

TEST_F(WendraProcessTest, StartCreatesTheDefaultLogonSettingsInTheStore) {
  // A store on which only the relay has started.
  std::vector<std::string> lines;
  ASSERT_TRUE(
      ReadContainerFile(machine_.machine().StorePath().string(), "brax_default.cnf", &lines));
  EXPECT_EQ(lines, DefaultLogonSettingsLines());
}

}  // namespace
}  // namespace kavu::relay
