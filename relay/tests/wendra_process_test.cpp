// Wendra as the service KAVUTRANSEC of an emulated machine, started by kavu-sc, with a real
// TLS peer (openssl s_client) and the suite's own client.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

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

// Wendra installed and started as the service of one machine; stopped when the object goes,
// by its pid when it does not stop.
class WendraService {
 public:
  explicit WendraService(const platform::Machine& machine)
      : machine_(machine), registry_(machine), env_{machine.RootEnvironmentEntry()} {}
  ~WendraService() {
    if (!started_) return;
    Sc({"stop", "KAVUTRANSEC", "--wait"});
    platform::ServiceManager manager(machine_);
    platform::ServiceStatus status;
    if (manager.Query("KAVUTRANSEC", &status) == platform::ScResult::kOk && status.pid > 0 &&
        kill(status.pid, 0) == 0 && status.state != platform::kServiceStopped) {
      kill(status.pid, SIGKILL);
    }
  }

  // Installs and starts it; success once it listens on `port` of the machine's own address.
  ::testing::AssertionResult Start(uint16_t port) {
    if (RunProgram({ProgramPath("wendra").string(), "/INSTALL"}, env_).exit_code != 0) {
      return ::testing::AssertionFailure() << "cannot install " << ProgramPath("wendra");
    }
    started_ = true;  // a start that fails part-way is cleaned up too
    if (Sc({"start", "KAVUTRANSEC", "--wait"}) != 0) {
      return ::testing::AssertionFailure() << "cannot start";
    }
    bool listens = WaitUntil([&] {
      int fd = testing::ConnectTcp(machine_.address(), port);
      if (fd >= 0) close(fd);
      return fd >= 0;
    });
    if (!listens) return ::testing::AssertionFailure() << "wendra does not listen";
    return ::testing::AssertionSuccess();
  }

  void Set(std::string_view name, const std::string& value) {
    platform::WriteRegString(registry_, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                             name, value);
  }

  int Sc(std::vector<std::string> args) {
    args.insert(args.begin(), ProgramPath("kavu-sc").string());
    return RunProgram(args, env_).exit_code;
  }

  const std::vector<std::string>& env() const { return env_; }

  // The threads of the running service, from /proc; -1 when it is not running.
  int Threads() {
    platform::ServiceStatus status;
    if (platform::ServiceManager(machine_).Query("KAVUTRANSEC", &status) !=
            platform::ScResult::kOk ||
        status.pid <= 0) {
      return -1;
    }
    std::ifstream in("/proc/" + std::to_string(status.pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  }

 private:
  const platform::Machine& machine_;
  platform::SqliteRegistry registry_;
  std::vector<std::string> env_;
  bool started_ = false;
};

class WendraProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program";
    // SSL_Bind2IP and RDPLoopbackIP are left unset: on this machine their defaults 0.0.0.0 and
    // 127.0.0.1 mean its own address, where the echo server listens.
    Set(kPortValue, std::to_string(tls_port_));
    Set(kRdpPortValue, std::to_string(echo_.port()));
    Set(kKeyPoolValue, key_pool_);
    std::ofstream(log_path_).flush();
    ASSERT_EQ(CreateContainer(machine_.machine().StorePath().string()), StoreStatus::kOk);
    // The machine's Velmgate folder is not where the service looks for its log.
    std::ofstream(machine_.machine().VelmgateDirectory() / "kavussldebug.txt").flush();
    ASSERT_TRUE(wendra_.Start(tls_port_));
  }

  const std::string& ip() const { return machine_.machine().address(); }
  void Set(std::string_view name, const std::string& value) { wendra_.Set(name, value); }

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

  // Few keys made ahead keep the start light.
  std::string key_pool_ = "2";
  kavu::testing::TempMachine machine_;
  WendraService wendra_{machine_.machine()};
  // The service runs in the machine's system directory.
  std::filesystem::path log_path_ = machine_.machine().SystemDirectory() / "kavussldebug.txt";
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
  EXPECT_EQ(std::filesystem::file_size(machine_.machine().VelmgateDirectory() / "kavussldebug.txt"),
            0u)
      << "the log is only the one in the service's current directory";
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
  EXPECT_EQ(RunProgram({ProgramPath("wendra").string(), "/INSTALL"}, wendra_.env()).exit_code, 1)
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
  ASSERT_EQ(ReadContainerFile(machine_.machine().StorePath().string(), "brax_default.cnf", &lines),
            StoreStatus::kOk);
  EXPECT_EQ(lines, DefaultLogonSettingsLines());
}

TEST(WendraFarmTest, EachServerRelaysOnItsOwnAddressToItsOwnRdpPort) {
  if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program";
  kavu::testing::TempDir dir;
  struct Server {
    platform::Machine machine;
    std::unique_ptr<EchoServer> rdp;
    std::unique_ptr<WendraService> wendra;
  };
  std::vector<Server> servers;
  for (int i = 1; i <= 2; ++i) {
    platform::MachineConfig config = kavu::testing::TempMachine::DefaultConfig();
    config.name = "TS" + std::to_string(i);
    config.address = testing::LoopbackAddressOfThisProcess(i);
    servers.push_back({kavu::testing::MachineIn(dir, config), nullptr, nullptr});
  }
  for (Server& s : servers) {
    // Every relay setting at its default: 0.0.0.0:13389 to 127.0.0.1:3389.
    s.rdp = std::make_unique<EchoServer>(s.machine.address(), 3389);
    s.wendra = std::make_unique<WendraService>(s.machine);
    s.wendra->Set(kKeyPoolValue, "1");
    ASSERT_TRUE(s.wendra->Start(13389)) << s.machine.name();
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(servers[i].machine.name());
    TlsTunnelClient client;
    ASSERT_TRUE(client.Connect(servers[i].machine.address(), 13389)) << client.error();
    EXPECT_EQ(client.peer_common_name(), servers[i].machine.name());
    int fd = client.StartTunnel();
    EXPECT_EQ(ExchangeBothWays(fd, fd, "x", 1, 5s), "x");
    for (size_t j = 0; j < servers.size(); ++j) {
      EXPECT_EQ(servers[j].rdp->accepted(), j <= i ? 1 : 0) << "RDP port of " << j;
    }
  }
}

// Hostile clients from addresses of their own: `silent` connections that send nothing, opened
// again as soon as the relay drops one, and `loops` threads that each connect, send one byte
// and close, again and again. Everything stops and closes when the object goes.
class Flood {
 public:
  Flood(std::string target, uint16_t port, int silent, int loops)
      : target_(std::move(target)), port_(port) {
    threads_.emplace_back([this, silent] {
      Nice();
      KeepSilent(silent);
    });
    for (int i = 0; i < loops; ++i) {
      threads_.emplace_back([this, i] {
        Nice();
        OneByteLoop(i);
      });
    }
  }
  ~Flood() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  int connections() const { return connections_.load(); }

 private:
  // A real attacker's loops run on its own processors, not on the relay's; here they only
  // yield to the relay and to the real client when both want a processor.
  static void Nice() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); }
  // The silent ones come from three addresses, the loops from two others.
  std::string Source(int base, int i) const {
    return testing::LoopbackAddressOfThisProcess(base + i);
  }
  void KeepSilent(int count) {
    std::vector<pollfd> fds(count);
    for (int i = 0; i < count; ++i) fds[i] = {-1, POLLIN, 0};
    while (!stop_) {
      for (int i = 0; i < count && !stop_; ++i) {
        if (fds[i].fd < 0) {
          fds[i].fd = testing::ConnectTcp(target_, port_, Source(20, i % 3));
          if (fds[i].fd >= 0) ++connections_;
        }
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (pollfd& p : fds) {
        if (p.fd >= 0 && p.revents != 0) {
          close(p.fd);  // dropped by the relay: opened again above
          p.fd = -1;
        }
      }
    }
    for (pollfd& p : fds) {
      if (p.fd >= 0) close(p.fd);
    }
  }
  void OneByteLoop(int i) {
    while (!stop_) {
      int fd = testing::ConnectTcp(target_, port_, Source(30, i % 2));
      if (fd < 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ++connections_;
      (void)!send(fd, "\x16", 1, MSG_NOSIGNAL);
      // Reset rather than closed: closed ones would use up the loop's ports in TIME_WAIT.
      linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(fd);
    }
  }

  const std::string target_;
  const uint16_t port_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::vector<std::thread> threads_;
};

// A share of two waiting handshakes per address.
class WendraShareTest : public WendraProcessTest {
 protected:
  void SetUp() override {
    Set(kHandshakesPerIpValue, "2");
    WendraProcessTest::SetUp();
  }
};

// Three users behind one address are in their handshakes: a fourth still gets through.
TEST_F(WendraShareTest, HandshakesUnderWayLeaveTheAddressShareToTheNextUser) {
  const std::string from = testing::LoopbackAddressOfThisProcess(40);
  const std::string hello = testing::ClientHelloBytes();
  std::vector<int> under_way;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closer{under_way};
  for (int i = 0; i < 3; ++i) {
    int fd = testing::ConnectTcp(ip(), tls_port_, from);
    ASSERT_GE(fd, 0);
    under_way.push_back(fd);
    ASSERT_EQ(send(fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    ASSERT_TRUE(WaitUntil([&] {
      char c;
      return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;  // the relay's answer
    })) << "no ServerHello for handshake "
        << i;
  }
  TlsTunnelClient::Options options;
  options.local_ip = from;
  TlsTunnelClient client;
  ASSERT_TRUE(client.Connect(ip(), tls_port_, options)) << client.error();
  int fd = client.StartTunnel();
  EXPECT_EQ(ExchangeBothWays(fd, fd, "x", 1, 5s), "x");
}

// With the default pool of keys made ahead, as a service that has run a moment has it.
class WendraFloodTest : public WendraProcessTest {
 protected:
  WendraFloodTest() { key_pool_ = std::to_string(kDefaultKeyPoolSize); }
};

TEST_F(WendraFloodTest, RealClientIsServedAtOnceUnderSilentAndOneByteClients) {
  std::this_thread::sleep_for(2s);  // time to fill the pool on a loaded machine
  std::vector<std::chrono::milliseconds> times;
  {
    Flood flood(ip(), tls_port_, 300, 16);
    ASSERT_TRUE(WaitUntil([&] { return flood.connections() > 2000; }, 20s))
        << "the flood did not get going: " << flood.connections();
    for (int i = 0; i < 5; ++i) {
      auto begin = std::chrono::steady_clock::now();
      TlsTunnelClient client;
      ASSERT_TRUE(client.Connect(ip(), tls_port_)) << i << ": " << client.error();
      times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - begin));
      int fd = client.StartTunnel();
      ASSERT_EQ(ExchangeBothWays(fd, fd, "x", 1, 5s), "x");
    }
    // Waiting clients hold no thread of their own.
    EXPECT_LE(wendra_.Threads(), 16) << "after " << flood.connections() << " flood connections";
  }
  // A relay held up by the silent ones would take their 30 s handshake time-out; a loaded
  // machine alone has been seen to take just over a second.
  for (size_t i = 0; i < times.size(); ++i) EXPECT_LT(times[i], 3s) << "handshake " << i;
}

}  // namespace
}  // namespace kavu::relay
