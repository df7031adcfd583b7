/*
 * Exercises the sequenced-packet socket helpers over real Unix sockets. ReceiveDatagram must
 * deliver each datagram whole into a reused buffer, cut one above a given limit without disturbing
 * the next, and report a gone peer. ConnectSeqPacket must tell a path nobody listens on from one
 * no socket can take. ListenSeqPacket must make its folder, replace a leftover socket, apply the
 * requested mode and return a non-blocking listener.
 */
#include "platform/sessions/seqpacket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

TEST(SeqPacketTest, DatagramsOfAnySizeArriveWholeIntoOneBuffer) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  // The largest channel message with its type byte, then smaller ones into the same buffer.
  const size_t sizes[] = {1, 1600, 128 * 1024 + 1, 5, 64 * 1024};
  // Sizes rise and fall, so this one buffer must grow to 128 KiB plus one and shrink back to
  // exactly 5 bytes; a stale tail would fail the size check.
  std::string buffer;
  for (size_t size : sizes) {
    std::string sent(size, '\0');
    // A pattern depending on both position and size, wrapping through char, so a shifted or
    // truncated datagram cannot compare equal.
    for (size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 31 + size);
    ASSERT_EQ(send(fds[0], sent.data(), sent.size(), 0), static_cast<ssize_t>(size)) << size;
    ASSERT_TRUE(ReceiveDatagram(fds[1], &buffer)) << size;
    EXPECT_EQ(buffer.size(), size);
    EXPECT_TRUE(buffer == sent) << "datagram of " << size << " bytes came changed";
  }
  close(fds[0]);
  // With the sending end closed and nothing queued, the receive sees end of stream and must fail
  // rather than yield an empty datagram.
  EXPECT_FALSE(ReceiveDatagram(fds[1], &buffer)) << "the peer has gone";
  close(fds[1]);
}

TEST(SeqPacketTest, ConnectsToAListenerAndTellsNothingListeningFromNoSocket) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "listener";
  bool refused = false;
  EXPECT_EQ(ConnectSeqPacket(path, &refused), -1);
  EXPECT_TRUE(refused) << "nothing listens there";
  // The 200-character name plus the temporary folder exceeds sun_path, so the connect fails
  // without setting `refused`.
  EXPECT_EQ(ConnectSeqPacket(dir.path() / std::string(200, 'x'), &refused), -1);
  EXPECT_FALSE(refused) << "no socket takes so long a path";

  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int fd = ConnectSeqPacket(path, &refused);
  ASSERT_GE(fd, 0);
  int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ASSERT_EQ(send(fd, "ping", 4, 0), 4);
  std::string got;
  ASSERT_TRUE(ReceiveDatagram(served, &got));
  EXPECT_EQ(got, "ping");
  close(served);
  close(fd);
  close(listener);
}

TEST(SeqPacketTest, ADatagramAboveTheLimitIsCutAndTheNextOneComesWhole) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(send(fds[0], "0123456789", 10, 0), 10);
  ASSERT_EQ(send(fds[0], "abc", 3, 0), 3);
  std::string got;
  // A limit of 4 keeps "0123"; the other six bytes are dropped with that packet rather than
  // arriving next, so "abc" follows whole.
  ASSERT_TRUE(ReceiveDatagram(fds[1], &got, 4));
  EXPECT_EQ(got, "0123");
  ASSERT_TRUE(ReceiveDatagram(fds[1], &got, 4));
  EXPECT_EQ(got, "abc");
  close(fds[0]);
  close(fds[1]);
}

TEST(SeqPacketTest, ListensInAFolderItMakesReplacingAStaleSocketWithItsMode) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "run" / "listener";
  std::string error;
  int first = ListenSeqPacket(path, std::nullopt, &error);
  ASSERT_GE(first, 0) << error;
  // Closing the listener leaves its socket file behind, which the second call must remove before
  // it can bind again.
  close(first);  // an earlier run's socket stays behind
  int listener = ListenSeqPacket(path, 0600, &error);
  ASSERT_GE(listener, 0) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bool refused = true;
  int fd = ConnectSeqPacket(path, &refused);
  ASSERT_GE(fd, 0);
  int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  // The servers accept until nothing is left: a blocking listener would stop their thread.
  EXPECT_NE(fcntl(listener, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(served);
  close(fd);
  close(listener);

  EXPECT_EQ(ListenSeqPacket(dir.path() / std::string(200, 'x'), std::nullopt, &error), -1);
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

}  // namespace
}  // namespace kavu::platform
