/*
 * Tests FileLock across processes and threads. A forked holder keeps the lock until the parent
 * writes to a release pipe. A holder killed outright frees the lock. A symlink, or a path whose
 * parent is a regular file, is refused with an error naming the path. Each test gets a fresh
 * mkdtemp directory that TearDown removes, and forked children are reaped with WaitForChild.
 */
#include "platform/base/file_lock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/child_wait.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // literal.
    char name[] = "/tmp/kavu-file-lock-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// One byte from `fd` within `limit`.
bool ReadByte(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char c;
  // Poll returns 1 only when the fd is readable within the limit; a timeout (0) or error (-1)
  // gives false without reading.
  return poll(&p, 1, static_cast<int>(limit.count())) == 1 && read(fd, &c, 1) == 1;
}

TEST_F(FileLockTest, AnotherProcessWaitsUntilTheHolderLetsGo) {
  // The "sub" folder does not exist yet, so taking this lock also has to make its parent.
  const fs::path path = dir_ / "sub" / "state.lock";
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    FileLock lock(path);
    // The child reports 'y' or 'n' over the held pipe, then keeps the lock until the parent writes
    // to release or 30 seconds pass.
    char c = lock.locked() ? 'y' : 'n';
    if (write(held[1], &c, 1) != 1) _exit(2);
    ReadByte(release[0], 30s);
    _exit(0);
  }
  // Kills and reaps the holder on any early return from an ASSERT below, so no child outlives the
  // test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      WaitForChild(pid, std::chrono::steady_clock::now() + 10s);
    }
  } reaper{holder};
  char c = 0;
  pollfd p{held[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1) << "the other process did not take the lock";
  ASSERT_EQ(read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  std::atomic<bool> got{false};
  // The thread's FileLock constructor blocks while the other process holds the lock, so got stays
  // false until the holder exits.
  std::thread waiter([&] {
    FileLock lock(path);
    got = lock.locked();
  });
  // Not while the other process holds it.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(got) << "the lock was taken while another process held it";
  // The holder exits on this byte, and its exit frees the lock that the waiting thread then takes.
  ASSERT_EQ(write(release[1], "x", 1), 1);
  waiter.join();
  EXPECT_TRUE(got);
  int status = -1;
  EXPECT_TRUE(WaitForChild(holder, std::chrono::steady_clock::now() + 10s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
}

TEST_F(FileLockTest, AHolderThatDiesLetsGo) {
  const fs::path path = dir_ / "state.lock";
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    FileLock lock(path);
    // SIGKILL ends the child without running the FileLock destructor, so only the process ending
    // releases the lock.
    raise(SIGKILL);
  }
  ASSERT_TRUE(WaitForChild(holder, std::chrono::steady_clock::now() + 20s));
  FileLock lock(path);
  EXPECT_TRUE(lock.locked()) << lock.error();
}

TEST_F(FileLockTest, ALinkOrAnUnmakeableFolderIsRefusedWithTheReason) {
  std::ofstream(dir_ / "elsewhere") << "data";
  fs::create_symlink(dir_ / "elsewhere", dir_ / "linked.lock");
  std::ofstream(dir_ / "file") << "data";
  // The first path is a symlink to a regular file; the second needs a folder under a regular file,
  // which cannot be made.
  for (const fs::path& path : {dir_ / "linked.lock", dir_ / "file" / "under.lock"}) {
    FileLock lock(path);
    EXPECT_FALSE(lock.locked()) << path;
    EXPECT_NE(lock.error().find(path.string()), std::string::npos) << lock.error();
  }
  // The link's target was left as it was.
  std::ifstream in(dir_ / "elsewhere");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "data");
  // A known umask makes the expected mode exact: 0640 with mask 022 stays 0640, whatever umask the
  // test was started with.
  const mode_t mask = umask(022);
  FileLock made(dir_ / "new" / "deeper" / "x.lock", 0640);
  umask(mask);
  EXPECT_TRUE(made.locked()) << made.error();
  EXPECT_TRUE(made.error().empty());
  // 0640 is owner read and write plus group read, the mode given to the constructor.
  EXPECT_EQ(fs::status(dir_ / "new" / "deeper" / "x.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace kavu::platform
