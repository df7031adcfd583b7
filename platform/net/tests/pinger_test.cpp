/*
 * Tests the pingers. IcmpPinger is checked against loopback where this process may already send
 * ICMP, and in a forked child that builds its own network namespace and sends over the
 * unprivileged datagram socket. TcpProbePinger is checked against a real listener and against a
 * fake connector. FallbackPinger, as the cases show, asks its second pinger only when the first
 * reports kCannotSend. Tests that change uid, namespace or sysctl run in a forked child so that
 * the test process keeps its rights. Each child reports through a distinct exit code, which
 * WaitForChild collects; code 3 means the environment cannot run the test and becomes a skip.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "platform/net/fallback_pinger.h"
#include "platform/net/icmp_pinger.h"
#include "platform/net/tcp_listener.h"
#include "platform/net/tcp_probe_pinger.h"
#include "tests/support/fake_pinger.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/fake_tcp_connector.h"

namespace kavu::platform {
namespace {

using std::chrono::milliseconds;

TEST(IcmpPingerTest, EchoFromLoopback) {
  if (!IcmpPinger::CanSend()) {
    GTEST_SKIP() << "no raw ICMP socket and net.ipv4.ping_group_range leaves this group out";
  }
  testing::FakeResolver resolver;
  resolver.Add("TS1", "127.0.0.1");
  IcmpPinger pinger(resolver);
  for (const char* host : {"127.0.0.1", "ts1", "127.0.0.1"}) {
    PingResult r = pinger.Ping(host, milliseconds(2000));
    EXPECT_EQ(r.status, PingStatus::kReply) << host;
    EXPECT_LT(r.round_trip, std::chrono::seconds(2)) << host;
  }
  EXPECT_EQ(pinger.Ping("unknown", milliseconds(100)).status, PingStatus::kNoReply);
  // Only IPv4 echo is sent; IPv6 hosts are left to the fallback.
  EXPECT_EQ(pinger.Ping("::1", milliseconds(100)).status, PingStatus::kCannotSend);
}

// Waits (bounded) for a forked child and gives its exit code, -1 when it had to be killed.
int WaitForChild(pid_t child) {
  // Polls every 10 ms for up to 1000 rounds, about 10 s, before SIGKILL. The blocking waitpid
  // after the kill reaps the child, and death by a signal also gives -1.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool DropToNobody() {
  // Groups and gid are changed before uid, since a process that has given up root can no longer
  // change them.
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// The unprivileged datagram socket: in a network namespace of its own, a child allows its
// group to send ICMP, gives up root and pings its loopback.
TEST(IcmpPingerTest, EchoOverTheUnprivilegedDatagramSocket) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit 3 (skip) unless the child is root and gets a network namespace of its own.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) _exit(3);
    // The sysctl belongs to the new namespace and admits only gid 65534, so datagram ICMP works
    // only after the drop below.
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "65534 65534\n";
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    // The loopback interface of a new namespace starts down; SIOCSIFFLAGS brings it up.
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (s < 0 || ioctl(s, SIOCSIFFLAGS, &lo) != 0) _exit(3);
    close(s);
    if (!DropToNobody()) _exit(4);
    // Raw sockets must now fail, so a reply below can only have come over the datagram socket.
    if (socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) >= 0) _exit(5);
    if (!IcmpPinger::CanSend()) _exit(6);
    testing::FakeResolver resolver;
    IcmpPinger pinger(resolver);
    for (int i = 0; i < 3; ++i) {
      if (!pinger.Ping("127.0.0.1", milliseconds(2000)).ok()) _exit(7);
    }
    // _exit rather than exit, so the forked child does not run the parent's atexit handlers or
    // flush copied stdio buffers.
    _exit(0);
  }
  int code = WaitForChild(child);
  if (code == 3) GTEST_SKIP() << "no network namespace of its own can be made here";
  EXPECT_EQ(code, 0) << "4 no uid change, 5 raw socket still allowed, 6 datagram socket "
                        "refused, 7 no echo reply";
}

TEST(TcpProbePingerTest, AnAcceptedConnectionCountsAsAReply) {
  testing::FakeResolver resolver;
  resolver.Add("TS4", "127.0.0.34");
  auto listener = TcpListener::Bind("127.0.0.34", 0);
  ASSERT_TRUE(listener);
  SystemTcpConnector connector(resolver);
  TcpProbePinger probe(connector, listener->port());
  EXPECT_EQ(probe.Ping("ts4", milliseconds(1000)).status, PingStatus::kReply);
  // The same port on a neighbouring loopback address refuses: no farm service there.
  EXPECT_EQ(probe.Ping("127.0.0.35", milliseconds(1000)).status, PingStatus::kNoReply);
  EXPECT_EQ(probe.Ping("unknown", milliseconds(1000)).status, PingStatus::kNoReply);
}

TEST(TcpProbePingerTest, ProbesTheFarmPortByDefault) {
  // The fake connector only records attempts, so no port is touched.
  testing::FakeTcpConnector connector;
  TcpProbePinger probe(connector);
  probe.Ping("TS1", milliseconds(300));
  ASSERT_EQ(connector.attempts().size(), 1u);
  EXPECT_EQ(connector.attempts()[0].port, 30000);
  EXPECT_EQ(connector.attempts()[0].timeout, milliseconds(300));
}

TEST(FallbackPingerTest, AsksTheSecondOnlyWhereTheFirstCannotSend) {
  struct Case {
    PingStatus first;
    PingStatus second;
    PingStatus expected;
    bool second_asked;
  } cases[] = {
      {PingStatus::kReply, PingStatus::kNoReply, PingStatus::kReply, false},
      {PingStatus::kNoReply, PingStatus::kReply, PingStatus::kNoReply, false},
      {PingStatus::kCannotSend, PingStatus::kReply, PingStatus::kReply, true},
      {PingStatus::kCannotSend, PingStatus::kNoReply, PingStatus::kNoReply, true},
  };
  for (const Case& c : cases) {
    testing::FakePinger first, second;
    // `fallback` is the answer each fake gives to every Ping.
    first.fallback = {c.first, {}};
    second.fallback = {c.second, {}};
    FallbackPinger pinger(first, second);
    EXPECT_EQ(pinger.Ping("TS2", milliseconds(3000)).status, c.expected);
    EXPECT_EQ(second.asked().size(), c.second_asked ? 1u : 0u);
    if (c.second_asked) {
      // The second pinger gets the caller's time-out unchanged.
      EXPECT_EQ(second.timeouts()[0], milliseconds(3000));
    }
  }
}

// Where this process may send no ICMP at all, the fallback probes the farm port instead. Run
// in a child that gives up root (and with it the raw socket), when the test runs as root.
TEST(FallbackPingerTest, WithoutIcmpTheProbeAnswers) {
  // Bound before the fork: the kernel completes the child's handshakes into the backlog while the
  // parent waits in waitpid, so no Accept is needed.
  auto listener = TcpListener::Bind("127.0.0.36", 0);
  ASSERT_TRUE(listener);
  uint16_t port = listener->port();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A non-root run skips the drop and tests the process as it is.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(4);
    }
    // Where ICMP can still be sent, the fallback would never probe, so the test is skipped.
    if (IcmpPinger::CanSend()) _exit(3);
    testing::FakeResolver resolver;
    IcmpPinger icmp(resolver);
    SystemTcpConnector connector(resolver);
    TcpProbePinger probe(connector, port);
    FallbackPinger pinger(icmp, probe);
    if (icmp.Ping("127.0.0.36", milliseconds(500)).status != PingStatus::kCannotSend) _exit(5);
    if (!pinger.Ping("127.0.0.36", milliseconds(1000)).ok()) _exit(6);
    if (pinger.Ping("127.0.0.37", milliseconds(1000)).ok()) _exit(7);
    _exit(0);
  }
  int code = WaitForChild(child);
  if (code == 3) {
    GTEST_SKIP() << "ICMP may be sent without privileges here (net.ipv4.ping_group_range)";
  }
  EXPECT_EQ(code, 0) << "4 no uid change, 5 ICMP sent, 6 probe unanswered, "
                        "7 a closed port answered";
}

TEST(FallbackPingerTest, SystemPingerAnswersForLoopback) {
  testing::FakeResolver resolver;
  auto pinger = MakeSystemPinger(resolver);
  // The pinger is checked only where ICMP works, since otherwise it would probe port 30000.
  if (!IcmpPinger::CanSend()) {
    GTEST_SKIP() << "without ICMP the system pinger probes port 30000, which tests may not own";
  }
  EXPECT_TRUE(pinger->Ping("127.0.0.1", milliseconds(2000)).ok());
}

}  // namespace
}  // namespace kavu::platform
