/*
 * Tests the TLS relay pump, the handshake helper and the relay log writer over real Unix socket
 * pairs and a temporary directory. Each pump test handshakes a server and a client SSL over one
 * socket pair. A second pair gives the pump under test its plain socket, and the test reads and
 * writes the other end, app_b_. The TLS peer is either driven directly through client_ or run as a
 * second pump, so that app_a_ is plain too. Every pump polls the fixture's eventfd, which TearDown
 * makes readable so that all pump threads end before the SSL objects and sockets are freed.
 */
#include "shared/tls_relay_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Clamps at zero so that poll gets a timeout of 0 once the end has passed; a negative timeout
// would make poll wait with no limit.
int MillisLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A server context with a quick EC certificate, and a client context that trusts anything.
struct Contexts {
  // Both contexts are made in member initializers, so they exist before the constructor body puts
  // the certificate and key into the server one.
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  Contexts() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    // The certificate is valid from 60 s before now until an hour after, and is self-signed
    // because its issuer is set to its own subject.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(server, cert);
    SSL_CTX_use_PrivateKey(server, key);
    // Both set calls above hold their own references, so freeing the local handles leaves the
    // context's certificate and key in place.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~Contexts() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
};

// Reads `n` bytes (fewer when the peer closes or `limit` passes).
std::string ReadBytes(int fd, size_t n, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  std::string in;
  char buf[65536];
  while (in.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // A poll timeout (0) or error (negative) ends the read with whatever arrived so far.
    if (poll(&p, 1, MillisLeft(end)) <= 0) break;
    // Asks for no more than what is still missing, so at most `n` bytes are ever returned.
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - in.size()), 0);
    if (r <= 0) break;
    in.append(buf, static_cast<size_t>(r));
  }
  return in;
}

bool WriteBytes(int fd, const std::string& out) {
  size_t off = 0;
  while (off < out.size()) {
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; a partial send
    // continues from `off`.
    ssize_t w = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// The same seed always gives the same bytes, so seeds 1 and 2 give the two directions different
// contents.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// app_a <-> [peer pump] <-> TLS <-> [pump under test] <-> app_b
//
// The TLS connection runs over a socket pair: the pump under test holds its server end, the
// peer (a second pump, or the test itself) the client end.
class TlsRelayPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int tls[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tls), 0);
    server_fd_ = tls[0];
    client_fd_ = tls[1];
    server_ = SSL_new(contexts_.server);
    client_ = SSL_new(contexts_.client);
    SetTlsSocket(server_, server_fd_);
    SetTlsSocket(client_, client_fd_);
    SSL_set_accept_state(server_);
    SSL_set_connect_state(client_);
    // TlsHandshake polls, so both ends must be non-blocking during the handshake.
    for (int fd : {server_fd_, client_fd_}) fcntl(fd, F_SETFL, O_NONBLOCK);
    bool client_ok = false;
    std::string client_error, server_error;
    // Each handshake needs the other side to answer, so the client runs on its own thread; with
    // stop_fd -1 only the 5 s limit can end either side.
    std::thread peer([&] { client_ok = TlsHandshake(client_, 5s, -1, &client_error); });
    bool server_ok = TlsHandshake(server_, 5s, -1, &server_error);
    peer.join();
    ASSERT_TRUE(server_ok) << server_error;
    ASSERT_TRUE(client_ok) << client_error;
    // The peer writes from the test in blocking mode.
    fcntl(client_fd_, F_SETFL, 0);
    // One write makes this eventfd readable for every pump that polls it, and it stays readable.
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int plain[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain), 0);
    app_b_ = plain[0];
    pump_plain_fd_ = plain[1];
  }

  void TearDown() override {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    for (std::thread* t : {&pump_, &peer_pump_}) {
      // The pump threads use server_ and client_, so they must be joined before SSL_free.
      if (t->joinable()) t->join();
    }
    SSL_free(server_);
    SSL_free(client_);
    for (int fd :
         {server_fd_, client_fd_, stop_fd_, app_a_, app_b_, pump_plain_fd_, peer_plain_fd_}) {
      // Descriptors a test has already closed are set to -1 and skipped here.
      if (fd >= 0) close(fd);
    }
  }

  // The pump under test, on a thread; when it ends, both its sockets are shut down, as the
  // relay closes them.
  void StartPump(RelayCopyOptions options = {}) {
    // The fixture's eventfd always replaces whatever stop_fd the caller passed, so callers only
    // choose the time-out.
    options.stop_fd = stop_fd_;
    pump_ = std::thread([this, options] {
      result_ = TlsRelayPump(server_, pump_plain_fd_, options).Run();
      SSL_shutdown(server_);
      // Shutting the TLS socket lets the peer see the end; shutting the plain socket lets app_b_
      // read end of file.
      shutdown(server_fd_, SHUT_RDWR);
      shutdown(pump_plain_fd_, SHUT_RDWR);
    });
  }

  // The peer's side as a second pump, so that the test reads and writes app_a as a plain
  // socket.
  void StartPeerPump() {
    int plain[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain), 0);
    app_a_ = plain[0];
    peer_plain_fd_ = plain[1];
    peer_pump_ = std::thread([this] {
      // `{stop_fd_}` keeps the default pump time-out.
      TlsRelayPump(client_, peer_plain_fd_, {stop_fd_}).Run();
      SSL_shutdown(client_);
      shutdown(client_fd_, SHUT_RDWR);
      shutdown(peer_plain_fd_, SHUT_RDWR);
    });
  }

  RelayCopyResult JoinPump() {
    // result_ is written on the pump thread; the join orders that write before this read.
    pump_.join();
    return result_;
  }

  Contexts contexts_;
  SSL* server_ = nullptr;
  SSL* client_ = nullptr;
  int server_fd_ = -1, client_fd_ = -1, stop_fd_ = -1;
  int app_a_ = -1, app_b_ = -1, pump_plain_fd_ = -1, peer_plain_fd_ = -1;
  std::thread pump_, peer_pump_;
  RelayCopyResult result_;
};

TEST_F(TlsRelayPumpTest, CopiesAMegabyteEachWayAtOnce) {
  StartPump();
  StartPeerPump();
  // 1 << 20 is 1048576 bytes, 64 blocks of 16384 each way.
  const std::string a_to_b = RandomBytes(1 << 20, 1), b_to_a = RandomBytes(1 << 20, 2);
  std::string at_a, at_b;
  // Writing and reading run on separate threads: the socket buffers cannot hold a megabyte, so one
  // thread writing all of it first would stall.
  std::thread wa([&] { WriteBytes(app_a_, a_to_b); });
  std::thread wb([&] { WriteBytes(app_b_, b_to_a); });
  std::thread ra([&] { at_a = ReadBytes(app_a_, b_to_a.size(), 20s); });
  at_b = ReadBytes(app_b_, a_to_b.size(), 20s);
  ra.join();
  wa.join();
  wb.join();
  EXPECT_TRUE(at_b == a_to_b) << at_b.size();
  EXPECT_TRUE(at_a == b_to_a) << at_a.size();

  // The pump reads end of file on its plain socket and ends with kPlainClosed, once every byte has
  // been counted both ways.
  shutdown(app_b_, SHUT_RDWR);
  RelayCopyResult r = JoinPump();
  EXPECT_EQ(r.end, RelayCopyEnd::kPlainClosed);
  EXPECT_EQ(r.tls_to_plain, a_to_b.size());
  EXPECT_EQ(r.plain_to_tls, b_to_a.size());
  // The pump thread's shutdown of the TLS socket ends the peer pump, which shuts app_a_'s partner,
  // so the read gets nothing.
  EXPECT_EQ(ReadBytes(app_a_, 1, 5s), "") << "the far side sees the end";
}

TEST_F(TlsRelayPumpTest, SingleBytesGoThroughAtOnce) {
  StartPump();
  StartPeerPump();
  for (int i = 0; i < 200; ++i) {
    // Each byte must cross before the next is written, so no batching can hide a byte held back; i
    // covers 0 to 199.
    std::string one(1, static_cast<char>(i));
    ASSERT_TRUE(WriteBytes(app_a_, one));
    ASSERT_EQ(ReadBytes(app_b_, 1, 5s), one) << i;
    ASSERT_TRUE(WriteBytes(app_b_, one));
    ASSERT_EQ(ReadBytes(app_a_, 1, 5s), one) << i;
  }
}

TEST_F(TlsRelayPumpTest, DataHeldByTheTlsLayerIsNotLeftWaitingForTheSocket) {
  // With read-ahead one socket read takes in every record below; the socket then stays
  // quiet, so a loop that waited on it before draining the TLS layer would hang.
  SSL_set_read_ahead(server_, 1);
  std::string sent;
  for (int i = 0; i < 200; ++i) {
    std::string record = "record-" + std::to_string(i) + ";";
    ASSERT_EQ(SSL_write(client_, record.data(), static_cast<int>(record.size())),
              static_cast<int>(record.size()));
    sent += record;
  }
  // StartPump swaps the -1 for the eventfd; with a 60 s time-out, a pump that waited on the quiet
  // socket would miss the 3 s read below.
  StartPump({-1, 60s});
  EXPECT_EQ(ReadBytes(app_b_, sent.size(), 3s), sent);
}

TEST_F(TlsRelayPumpTest, PlainDataSentBeforeACloseIsDeliveredFirst) {
  StartPump();
  StartPeerPump();
  // 300 * 1024 is 307200 bytes, about 19 blocks, so most of it is still in flight when the
  // half-close follows.
  const std::string last = RandomBytes(300 * 1024, 3);
  ASSERT_TRUE(WriteBytes(app_b_, last));
  shutdown(app_b_, SHUT_WR);
  // Asking for one byte more than was sent means the read only stops at end of file, so equality
  // shows nothing extra came through.
  EXPECT_TRUE(ReadBytes(app_a_, last.size() + 1, 10s) == last);
  RelayCopyResult r = JoinPump();
  EXPECT_EQ(r.end, RelayCopyEnd::kPlainClosed);
  // The pump reads end of file only when its block is empty, so the count equals every byte
  // written before the close.
  EXPECT_EQ(r.plain_to_tls, last.size());
}

TEST_F(TlsRelayPumpTest, ClosedTlsPeerEndsTheLoop) {
  struct Case {
    const char* name;
    bool close_notify;
  } cases[] = {{"close_notify", true}, {"connection dropped", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.close_notify) {
      StartPump();
      // The record goes out before close_notify, so the pump delivers it and then reads a zero
      // return, which ends it as kTlsClosed.
      ASSERT_EQ(SSL_write(client_, "tail", 4), 4);
      SSL_shutdown(client_);
      // Five bytes are asked for but four come; the read returns when the pump shuts the plain
      // socket.
      EXPECT_EQ(ReadBytes(app_b_, 5, 5s), "tail");
      EXPECT_EQ(JoinPump().end, RelayCopyEnd::kTlsClosed);
    } else {
      // The first case's pump has already shut the connection down, so a fresh handshake is
      // needed.
      TearDown();
      SetUp();
      StartPump();
      close(client_fd_);  // unread session tickets make this a reset
      client_fd_ = -1;
      RelayCopyEnd end = JoinPump().end;
      // Depending on whether the close reaches the pump as end of file or as an error, either end
      // is accepted.
      EXPECT_TRUE(end == RelayCopyEnd::kTlsClosed || end == RelayCopyEnd::kTlsError)
          << static_cast<int>(end);
      EXPECT_EQ(ReadBytes(app_b_, 1, 5s), "") << "the plain side is closed";
    }
  }
}

TEST_F(TlsRelayPumpTest, IdleRoundsReturnToBeCalledAgainAndTrafficGoesOn) {
  // Driven on this thread with a 10 ms time-out, so each idle PumpOnce returns true after about 10
  // ms.
  TlsRelayPump pump(server_, pump_plain_fd_, {stop_fd_, 10ms});
  auto begin = Clock::now();
  EXPECT_TRUE(pump.PumpOnce());
  EXPECT_TRUE(pump.PumpOnce());
  EXPECT_LT(Clock::now() - begin, 2s);
  ASSERT_EQ(SSL_write(client_, "late", 4), 4);
  // This call delivers the record, then idles for 10 ms and returns true, leaving the pump still
  // running.
  EXPECT_TRUE(pump.PumpOnce());
  EXPECT_EQ(ReadBytes(app_b_, 4, 2s), "late");
  EXPECT_EQ(pump.result().end, RelayCopyEnd::kRunning);
}

TEST_F(TlsRelayPumpTest, StopEndsTheLoop) {
  StartPump();
  // The eventfd stays readable, so the pump sees the stop whether or not it is already waiting.
  std::this_thread::sleep_for(20ms);
  uint64_t one = 1;
  ASSERT_EQ(write(stop_fd_, &one, sizeof one), 8);
  EXPECT_EQ(JoinPump().end, RelayCopyEnd::kStopped);
}

TEST_F(TlsRelayPumpTest, WritingToAVanishedPeerIsAnErrorNotASignal) {
  // SIGPIPE keeps its default here: were it raised, it would end the test program.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  close(client_fd_);
  client_fd_ = -1;
  StartPump();
  const std::string block(64 * 1024, 'x');
  // The pump reads this block and writes it to a socket whose peer is gone; the relay's own BIO
  // turns that into an error.
  WriteBytes(app_b_, block);
  RelayCopyEnd end = JoinPump().end;
  EXPECT_TRUE(end == RelayCopyEnd::kTlsError || end == RelayCopyEnd::kTlsClosed)
      << static_cast<int>(end);
}

TEST(TlsHandshakeTest, EndsOnTimeOutStopOrClosedPeer) {
  Contexts contexts;
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {{"silent peer", "handshake timed out"},
               {"stop", "stopped"},
               {"peer closes", "connection closed by peer"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Only the server end is non-blocking; pair[1] never sends, so the server waits for a
    // ClientHello.
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c.error == "stopped") {
      uint64_t one = 1;
      // Written before the handshake, so the first wait sees the stop.
      ASSERT_EQ(write(stop, &one, sizeof one), 8);
    }
    // With the client end closed, the first read gets end of file.
    if (c.error == "connection closed by peer") close(pair[1]);
    SSL* ssl = SSL_new(contexts.server);
    SetTlsSocket(ssl, pair[0]);
    SSL_set_accept_state(ssl);
    std::string error;
    auto begin = Clock::now();
    EXPECT_FALSE(TlsHandshake(ssl, 100ms, stop, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_LT(Clock::now() - begin, 2s);
    SSL_free(ssl);
    close(stop);
    close(pair[0]);
    // The closed-peer case has already closed pair[1].
    if (c.error != "connection closed by peer") close(pair[1]);
  }
}

TEST(RelayLogTest, LineLayoutOfBothDeliverables) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // tm_isdst -1 lets mktime choose daylight time, so FormatLine's localtime gives back the same
  // wall-clock fields in any zone.
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(RelayLog("x", std::string(kWendraLogSeparator)).FormatLine(when, "Enter comms loop"),
            "05/03/2026 07:08:09> Enter comms loop");
  EXPECT_EQ(RelayLog("x", std::string(kTavikLogSeparator)).FormatLine(when, "Connect OK"),
            "05/03/2026 07:08:09 >  Connect OK");
}

TEST(RelayLogTest, WritesOnlyIntoAFileThatExists) {
  kavu::testing::TempDir dir;
  std::filesystem::path file = dir.path() / std::string(kWendraLogFile);
  RelayLog log(file, std::string(kWendraLogSeparator));
  // No file exists yet, so the line is dropped and no file is created.
  log.Write("dropped");
  EXPECT_FALSE(std::filesystem::exists(file));

  std::ofstream(file) << "kept\r\n";
  log.Write("first");
  log.Write("second");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  ASSERT_EQ(s.rfind("kept\r\n", 0), 0u) << s;
  size_t first = s.find("> first\r\n"), second = s.find("> second\r\n");
  ASSERT_NE(first, std::string::npos) << s;
  ASSERT_NE(second, std::string::npos) << s;
  EXPECT_LT(first, second);
  EXPECT_EQ(s.find("dropped"), std::string::npos);
  // Three line ends: the one written here and one for each appended line.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 3);
}

TEST(RelayLogTest, FileNameMatchesWithoutRegardToCase) {
  kavu::testing::TempDir dir;
  std::ofstream(dir.path() / "KavuSSLDebug.TXT").flush();
  // An existing file whose name differs only in case receives the line, and the lower-case name is
  // not created.
  RelayLog(dir.path() / std::string(kWendraLogFile), "> ").Write("found");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / std::string(kWendraLogFile)));
  std::ifstream in(dir.path() / "KavuSSLDebug.TXT");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("> found\r"), std::string::npos) << line;
}

}  // namespace
}  // namespace kavu
