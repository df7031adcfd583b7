// Slow clients against dronel (started as a program on an emulated machine): one address opens
// N connections that send nothing and reopens every one the server closes, while a client on
// another address asks GETCONF every 50 ms. Prints the answer times, dronel's threads and
// resident memory and the connections it holds, first without the flood (the baseline of this
// run) and then under it.
//
//   dronel_flood_bench [--connections N] [--seconds N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/dronel_bench_support.h"
#include "platform/machine/machine.h"
#include "shared/db_file_container.h"
#include "shared/farm_protocol.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Dronel's machine address; the flood and the asking client each bind a loopback address of their
// own (Connect's `from`), so the two are told apart by source.
constexpr const char* kAddress = "127.0.0.78";
constexpr const char* kFloodFrom = "127.0.0.1";
constexpr const char* kClientFrom = "127.0.0.79";
constexpr uint16_t kPort = kavu::kFarmCommandPort;

// A socket connected from the local address `from` to dronel's command port, or -1 when any step
// fails; the five-second receive timeout bounds every later recv on it.
int Connect(const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, kAddress, &a.sin_addr);
  // Reset on close, so that renewed connections leave no TIME_WAIT behind.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One GETCONF from the other address: milliseconds from connect to the NUL, or -1.
double Ask() {
  // The clock starts before Connect, so the time includes the connect; a reply that closes, fails
  // or passes the five-second timeout before any NUL gives -1.
  Steady::time_point start = Steady::now();
  int fd = Connect(kClientFrom);
  if (fd < 0) return -1;
  double result = -1;
  if (send(fd, "GETCONF\n", 8, MSG_NOSIGNAL) == 8) {
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (std::memchr(buffer, '\0', static_cast<size_t>(n)) != nullptr) {
        result = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
        break;
      }
    }
  }
  close(fd);
  return result;
}

struct Sample {
  long threads = 0;
  long rss_kb = 0;
  long fds = 0;
};

// Takes the Threads and VmRSS (KiB) figures from /proc/<pid>/status and counts the entries of
// /proc/<pid>/fd; a figure that cannot be read stays 0, as when the process has ended.
Sample Read(pid_t pid) {
  Sample s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value;
  while (in >> key) {
    if (key == "Threads:" && in >> value) s.threads = value;
    if (key == "VmRSS:" && in >> value) s.rss_kb = value;
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

struct Phase {
  std::vector<double> times;
  long failures = 0;
  Sample peak;
};

// Asks every 50 ms for `seconds`, sampling dronel as it goes.
Phase Measure(pid_t dronel, double seconds) {
  Phase p;
  Steady::time_point end = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                               std::chrono::duration<double>(seconds));
  while (Steady::now() < end) {
    double t = Ask();
    if (t < 0) {
      ++p.failures;
    } else {
      p.times.push_back(t);
    }
    Sample s = Read(dronel);
    // Each peak is the highest of its own figure over the phase, so the three may come from
    // different samples.
    p.peak.threads = std::max(p.peak.threads, s.threads);
    p.peak.rss_kb = std::max(p.peak.rss_kb, s.rss_kb);
    p.peak.fds = std::max(p.peak.fds, s.fds);
    // The pause follows the answer, so a round lasts the answer time plus 50 ms, and slow answers
    // mean fewer asks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(p.times.begin(), p.times.end());
  return p;
}

void Print(const char* name, const Phase& p) {
  // The median is the element at size/2: with 5 times the third, with 4 the upper of the two
  // middle ones; an empty phase prints 0.
  double p50 = p.times.empty() ? 0 : p.times[p.times.size() / 2];
  double max = p.times.empty() ? 0 : p.times.back();
  std::printf("%-10s %6zu %9ld %9.2f %9.2f %9ld %10ld %10ld\n", name, p.times.size(), p.failures,
              p50, max, p.peak.threads, p.peak.rss_kb, p.peak.fds);
}

bool WaitForPort() {
  // Up to 500 connects 10 ms apart, about five seconds plus connect time, for dronel to listen.
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(kClientFrom);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    usleep(10000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 2000;
  double seconds = 5;
  // Options come in name-value pairs; an unknown name is skipped with its value, and a value that
  // is not a number reads as 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--connections") connections = std::atoi(argv[i + 1]);
    if (name == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The soft descriptor limit is raised to the hard one; the flood needs one descriptor per
  // connection plus 64 spare, 2064 for the default 2000.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(connections) + 64) {
    std::fprintf(stderr, "needs %d descriptors, the limit is %lu\n", connections + 64,
                 static_cast<unsigned long>(limit.rlim_cur));
    return 1;
  }

  using kavu::bench::BenchRun;
  BenchRun run;  // stops what it keeps and removes its folder on every way out
  if (!run.ok()) return 1;
  fs::path root = run.folder() / "TS1";
  std::string error;
  if (kavu::bench::CreateServerMachine(root, kAddress, &error).empty())
    return BenchRun::Fail(error);

  pid_t dronel = run.Keep(kavu::bench::StartDronel(root, {}));
  if (dronel < 0) return BenchRun::Fail("cannot start dronel");
  if (!WaitForPort()) return BenchRun::Fail("dronel did not start");

  std::printf(
      "GETCONF from %s every 50 ms for %.0f s; the flood: %d silent connections from %s,\n"
      "each one the server closes opened again. Figures are noisy on a shared machine.\n",
      kClientFrom, seconds, connections, kFloodFrom);
  std::printf("%-10s %6s %9s %9s %9s %9s %10s %10s\n", "phase", "asks", "failures", "p50 ms",
              "max ms", "threads", "rss KiB", "fds");
  Print("no flood", Measure(dronel, seconds));

  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  // -1 marks a slot with no open connection; only the flooder touches the vector until it is
  // joined.
  std::vector<int> flood(static_cast<size_t>(connections), -1);
  std::thread flooder([&] {
    while (!stop) {
      for (int& fd : flood) {
        if (stop) break;
        char byte;
        if (fd >= 0) {
          // A non-blocking one-byte read tells a connection that is still open and silent (EAGAIN,
          // left alone) from one the server closed (0) or that failed, which is closed and opened
          // again; a failed Connect leaves -1 to be retried on the next pass.
          ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
          close(fd);  // closed by the server
        }
        fd = Connect(kFloodFrom);
        if (fd >= 0) ++opened;
      }
    }
  });
  // Up to 30 s (3000 waits of 10 ms) for `opened` to reach the count; it counts every open,
  // reopens included, so it can reach the count before all are open at once.
  for (int i = 0; i < 3000 && opened < connections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Phase flooded = Measure(dronel, seconds);
  stop = true;
  flooder.join();
  Print("flood", flooded);
  std::printf("flood connections opened in all: %ld\n", opened.load());
  // After the join the flooder no longer uses the vector, so its remaining connections are closed
  // here.
  for (int fd : flood) {
    if (fd >= 0) close(fd);
  }
  return 0;
}
