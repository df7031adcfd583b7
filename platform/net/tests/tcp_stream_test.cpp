/*
 * Tests TcpStream, TcpConnect, SystemTcpConnector and TcpListener over real loopback sockets and
 * socket pairs. Every read, write, connect and accept takes a millisecond bound that acts as an
 * overall deadline. Results come back as an IoResult whose status and byte count are checked
 * together. The Connected fixture binds a listener to a kernel-chosen port, connects a client
 * through a FakeResolver and accepts the server end, so a test holds both ends of one connection.
 * Timing checks take the time-out as the lower bound and a generous upper one.
 */
#include "platform/net/tcp_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/net/tcp_connector.h"
#include "platform/net/tcp_listener.h"
#include "tests/support/fake_resolver.h"

namespace kavu::platform {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Elapsed whole milliseconds, truncated by duration_cast, so 149.9 ms counts as 149.
milliseconds Since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
}

// A listener on a free port of 127.0.0.1 and a client connected to it.
struct Connected {
  // Port 0 lets the kernel choose, read back through port(). The server end is accepted only when
  // the client connected, so tests check both optionals before use.
  Connected() {
    std::string error;
    auto bound = TcpListener::Bind("127.0.0.1", 0, 8, &error);
    if (!bound) ADD_FAILURE() << error;
    listener.emplace(std::move(*bound));
    client = TcpConnect("127.0.0.1", listener->port(), milliseconds(2000), resolver);
    if (client) server = listener->Accept(milliseconds(2000));
  }
  testing::FakeResolver resolver;
  std::optional<TcpListener> listener;
  std::optional<TcpStream> client;
  std::optional<TcpStream> server;
};

TEST(TcpStreamTest, CarriesBytesBothWaysAndNamesBothEnds) {
  Connected c;
  ASSERT_TRUE(c.client && c.server);
  // Seven bytes: the five letters plus CR and LF.
  EXPECT_EQ(c.client->WriteAll("LOAD4\r\n", milliseconds(1000)).bytes, 7u);
  std::string command;
  // As this and the cases below show, reading ends at, and keeps, the first CR or LF, so
  // "LOAD4\r\n" yields "LOAD4\r".
  EXPECT_EQ(c.server->ReadUntil(command, "\r\n", 100, milliseconds(1000)).status, IoStatus::kOk);
  EXPECT_EQ(command, "LOAD4\r");
  // The LF after the CR was read ahead and is not lost.
  EXPECT_EQ(c.server->buffered(), 1u);
  char byte = 0;
  ASSERT_EQ(c.server->ReadSome(&byte, 1, milliseconds(100)).bytes, 1u);
  EXPECT_EQ(byte, '\n');

  // Built with an explicit length so the embedded NUL is sent rather than ending the string.
  ASSERT_TRUE(c.server->WriteAll(std::string("17\0", 3), milliseconds(1000)).ok());
  // Ending the server's write direction lets ReadToEnd on the client finish with kOk at end of
  // stream instead of waiting out its bound.
  c.server->ShutdownWrite();
  std::string reply;
  EXPECT_EQ(c.client->ReadToEnd(reply, 100, milliseconds(1000)).status, IoStatus::kOk);
  EXPECT_EQ(reply, std::string("17\0", 3));

  EXPECT_EQ(c.server->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(c.server->PeerPort(), c.client->LocalPort());
  EXPECT_EQ(c.client->PeerPort(), c.listener->port());
}

TEST(TcpStreamTest, ReadUntilStopsAtTheLimitAndAtTheEnd) {
  // A line whose LF fills max_bytes exactly is whole (9 bytes); one byte more, or no terminator
  // within the limit, gives kError with max_bytes kept. An end of stream first gives kClosed with
  // the partial text, and silence gives kTimeout with nothing.
  struct Case {
    std::string sent;
    bool close_after;
    size_t max_bytes;
    IoStatus status;
    std::string got;
  } cases[] = {
      {"GETFILE APPS.VLX\n", false, 100, IoStatus::kOk, "GETFILE APPS.VLX\n"},
      {"ABCDEFGH\n", false, 9, IoStatus::kOk, "ABCDEFGH\n"},
      {"ABCDEFGHI\n", false, 9, IoStatus::kError, "ABCDEFGHI"},
      {"ABCDEFGHIJKLMNOP", false, 4, IoStatus::kError, "ABCD"},
      {"PART", true, 100, IoStatus::kClosed, "PART"},
      {"", false, 100, IoStatus::kTimeout, ""},
  };
  // A fresh socket pair per case keeps bytes buffered by one case out of the next.
  for (const Case& k : cases) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TcpStream writer(fds[0]), reader(fds[1]);
    ASSERT_TRUE(writer.WriteAll(k.sent, milliseconds(100)).ok());
    if (k.close_after) writer.Close();
    std::string out;
    IoResult r = reader.ReadUntil(out, "\r\n", k.max_bytes, milliseconds(50));
    EXPECT_EQ(r.status, k.status) << k.sent;
    EXPECT_EQ(out, k.got) << k.sent;
    // In every case r.bytes matches what was appended to out.
    EXPECT_EQ(r.bytes, k.got.size()) << k.sent;
  }
}

TEST(TcpStreamTest, ReadsTimeOutWithinTheirBound) {
  Connected c;
  ASSERT_TRUE(c.client && c.server);
  char buffer[16];
  auto start = SteadyClock::now();
  EXPECT_EQ(c.server->ReadSome(buffer, sizeof(buffer), milliseconds(150)).status,
            IoStatus::kTimeout);
  milliseconds took = Since(start);
  EXPECT_GE(took, milliseconds(150));
  EXPECT_LT(took, milliseconds(1500));

  // A peer that trickles bytes without a terminator does not stretch the overall bound: the
  // trickle lasts two seconds, a read whose bound restarted with each byte would outlast it.
  std::atomic<bool> read_ended = false;
  // Sends one byte every 40 ms, up to 50, and stops once read_ended is set or a write fails.
  std::thread trickle([&] {
    for (int i = 0; i < 50 && !read_ended; ++i) {
      if (!c.client->WriteAll("x", milliseconds(100)).ok()) return;
      std::this_thread::sleep_for(milliseconds(40));
    }
  });
  std::string out;
  start = SteadyClock::now();
  // No LF ever arrives, so only the 150 ms deadline can end this read.
  EXPECT_EQ(c.server->ReadUntil(out, "\n", 1000, milliseconds(150)).status, IoStatus::kTimeout);
  took = Since(start);
  read_ended = true;
  trickle.join();
  EXPECT_GE(took, milliseconds(150));
  EXPECT_LT(took, milliseconds(1500));
  // Bytes read before the deadline stay in out.
  EXPECT_FALSE(out.empty());
}

TEST(TcpStreamTest, WriteToAPeerThatNeverReadsTimesOut) {
  Connected c;
  ASSERT_TRUE(c.client && c.server);
  // 64 MiB is more than the socket buffers hold while the server reads nothing, so WriteAll blocks
  // partway.
  std::string big(64 << 20, 'x');
  auto start = SteadyClock::now();
  IoResult r = c.client->WriteAll(big, milliseconds(200));
  milliseconds took = Since(start);
  EXPECT_EQ(r.status, IoStatus::kTimeout);
  // A timed-out write still reports the bytes the kernel took.
  EXPECT_GT(r.bytes, 0u);
  EXPECT_LT(r.bytes, big.size());
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(2000));
}

TEST(TcpStreamTest, WriteAfterThePeerWentFailsWithoutASignal) {
  Connected c;
  ASSERT_TRUE(c.client && c.server);
  c.server->Close();
  IoResult r{IoStatus::kOk, 0};
  // The first write may still be taken by the kernel; the reset shows on a later one.
  for (int i = 0; i < 50 && r.ok(); ++i) {
    r = c.client->WriteAll("data", milliseconds(100));
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(r.status, IoStatus::kError);
}

TEST(TcpConnectTest, ReportsWhyItFailed) {
  testing::FakeResolver resolver;
  ConnectError error = ConnectError::kNone;
  // This FakeResolver knows no names, so the lookup fails before any socket is made.
  EXPECT_FALSE(TcpConnect("nowhere", 1, milliseconds(100), resolver, "", &error));
  EXPECT_EQ(error, ConnectError::kUnknownHost);

  uint16_t closed_port;
  {
    auto listener = TcpListener::Bind("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    closed_port = listener->port();
  }
  EXPECT_FALSE(TcpConnect("127.0.0.1", closed_port, milliseconds(1000), resolver, "", &error));
  EXPECT_EQ(error, ConnectError::kRefused);

  // The last argument is the local address to bind; the test expects that bind to fail, reported
  // as kSocket rather than as a connect outcome.
  EXPECT_FALSE(
      TcpConnect("127.0.0.1", closed_port, milliseconds(100), resolver, "10.255.0.1", &error));
  EXPECT_EQ(error, ConnectError::kSocket);
}

TEST(TcpConnectTest, ResolvesNamesAndBindsTheLocalAddress) {
  auto listener = TcpListener::Bind("127.0.0.23", 0);
  ASSERT_TRUE(listener);
  testing::FakeResolver resolver;
  // Registered as "TS3" but asked for as "ts3": the lookup ignores case.
  resolver.Add("TS3", "127.0.0.23");
  SystemTcpConnector connector(resolver, "127.0.0.21");
  auto client = connector.Connect("ts3", listener->port(), milliseconds(1000));
  ASSERT_TRUE(client);
  auto server = listener->Accept(milliseconds(1000));
  ASSERT_TRUE(server);
  // The connector binds its configured local address, so the server sees that address as its peer.
  EXPECT_EQ(server->PeerAddress(), "127.0.0.21");
  EXPECT_EQ(client->PeerAddress(), "127.0.0.23");
}

TEST(TcpConnectTest, ConnectToAFullBacklogTimesOut) {
  // The listener never accepts; once its queue is full the kernel drops further handshakes,
  // so a connect can only end by its own time-out.
  auto listener = TcpListener::Bind("127.0.0.1", 0, 0);
  ASSERT_TRUE(listener);
  testing::FakeResolver resolver;
  std::vector<TcpStream> queued;
  ConnectError error = ConnectError::kNone;
  milliseconds took{0};
  // Up to 16 attempts; queued keeps each client open so its queue slot stays taken. The first
  // failure ends the loop, and took then measures that attempt.
  for (int i = 0; i < 16; ++i) {
    auto start = SteadyClock::now();
    auto s = TcpConnect("127.0.0.1", listener->port(), milliseconds(200), resolver, "", &error);
    took = Since(start);
    if (!s) break;
    queued.push_back(std::move(*s));
  }
  ASSERT_EQ(error, ConnectError::kTimeout) << "the backlog never filled";
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(1500));
}

TEST(TcpListenerTest, AcceptTimesOutAndShutdownWakesIt) {
  auto listener = TcpListener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto start = SteadyClock::now();
  EXPECT_FALSE(listener->Accept(milliseconds(100)));
  EXPECT_GE(Since(start), milliseconds(100));

  std::optional<TcpStream> accepted;
  start = SteadyClock::now();
  // This Accept would wait up to 5 s; Shutdown from the main thread must end it early without a
  // stream.
  std::thread waiter([&] { accepted = listener->Accept(milliseconds(5000)); });
  std::this_thread::sleep_for(milliseconds(50));
  listener->Shutdown();
  waiter.join();
  EXPECT_FALSE(accepted);
  EXPECT_LT(Since(start), milliseconds(2000));
  // After Shutdown, Accept still yields no stream.
  EXPECT_FALSE(listener->Accept(milliseconds(1000)));
  EXPECT_LT(Since(start), milliseconds(2000));
}

TEST(TcpListenerTest, BindRefusesBadAndBusyAddresses) {
  std::string error;
  // A name that is not an address is refused, and the message names what was given.
  EXPECT_FALSE(TcpListener::Bind("TS1", 0, 8, &error));
  EXPECT_NE(error.find("TS1"), std::string::npos);

  auto first = TcpListener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(TcpListener::Bind("127.0.0.1", first->port(), 8, &error));
  // SO_REUSEADDR lets a new listener take a port whose last connection lingers.
  uint16_t port = first->port();
  {
    testing::FakeResolver resolver;
    auto client = TcpConnect("127.0.0.1", port, milliseconds(1000), resolver);
    ASSERT_TRUE(client);
    auto server = first->Accept(milliseconds(1000));
    ASSERT_TRUE(server);
    server->Close();  // the server side closes first and keeps TIME_WAIT
  }
  // Resetting first closes the listening socket, leaving only the lingering connection on the
  // port.
  first.reset();
  EXPECT_TRUE(TcpListener::Bind("127.0.0.1", port, 8, &error)) << error;
}

// TryAccept never waits: nothing before a client connects, then that client with both ends named.
TEST(TcpListenerTest, TryAcceptTakesOnlyAConnectionThatIsWaiting) {
  // Preset to a stale text so the test sees TryAccept clear it.
  std::string error = "stale";
  auto listener = TcpListener::Bind("127.0.0.1", 0, 8, &error);
  ASSERT_TRUE(listener.has_value()) << error;
  SteadyClock::time_point start = SteadyClock::now();
  EXPECT_FALSE(listener->TryAccept(&error).has_value());
  EXPECT_EQ(error, "") << "no connection waiting is no error";
  EXPECT_LT(Since(start), milliseconds(100));

  testing::FakeResolver resolver;
  auto client = TcpConnect("127.0.0.1", listener->port(), milliseconds(2000), resolver);
  ASSERT_TRUE(client.has_value());
  std::optional<TcpStream> server;
  // The handshake may not be queued yet when TcpConnect returns, so TryAccept is polled up to 200
  // times, 10 ms apart.
  for (int i = 0; i < 200 && !server; ++i) {
    server = listener->TryAccept(&error);
    if (!server) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(server.has_value()) << error;
  EXPECT_EQ(server->PeerPort(), client->LocalPort());
  EXPECT_EQ(server->LocalAddress(), "127.0.0.1");
  ASSERT_TRUE(client->WriteAll("x", milliseconds(1000)).ok());
  char byte = 0;
  EXPECT_TRUE(server->ReadSome(&byte, 1, milliseconds(1000)).ok());
  EXPECT_EQ(byte, 'x');
  // The single connection was already taken, so the queue is empty again.
  EXPECT_FALSE(listener->TryAccept(&error).has_value()) << "one connection, accepted once";
}

}  // namespace
}  // namespace kavu::platform
