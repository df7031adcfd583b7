// GETFILE of a 100-line file against dronel (started as a program on an emulated machine) and
// against a minimal thread-per-connection server in a child process that answers the same
// bytes from memory with the same framing and the same pause after the reply. For 1, 16 and
// 128 clients at once, each asking again as soon as it has its NUL, for a fixed time: replies
// per second and the 50th and 99th percentile of the time from connect to the NUL, then the
// peak threads and memory of each server process.
//
//   dronel_getfile_bench [--seconds N] [--pause-ms N] [--clients 1,16,128]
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

// Both servers listen on this address, dronel on its command port and the baseline on
// kBaselinePort.
constexpr const char* kAddress = "127.0.0.77";
constexpr uint16_t kDronelPort = kavu::kFarmCommandPort;
constexpr uint16_t kBaselinePort = 30001;
// Sent to both servers; the baseline answers any nonempty line with the same reply, whatever the
// line asks for.
constexpr const char* kRequest = "GETFILEBENCH.TXT\n";

// The 100 lines of the file: a TS number from TS000 to TS099, fixed paths and a last field of i %
// 7, from 0 to 6.
std::vector<std::string> FileLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    char line[96];
    std::snprintf(line, sizeof line,
                  "TS%03d,C:\\Program Files\\App\\app.exe,C:\\Program Files\\App\\,Everyone,%d", i,
                  i % 7);
    lines.push_back(line);
  }
  return lines;
}

// Joins the lines with ESC and turns the last ESC into the NUL that ends the reply: lines "a" and
// "b" give a, ESC, b, NUL, and the NUL counts in size().
std::string ExpectedReply() {
  std::string reply;
  for (const std::string& line : FileLines()) reply += line + "\x1b";
  reply.back() = '\0';
  return reply;
}

// The baseline: a thread per connection that assembles the line byte by byte, writes the reply
// and its NUL in one write, sleeps the pause and closes.
[[noreturn]] void RunBaseline(int listen_fd, std::chrono::milliseconds pause) {
  const std::string reply = ExpectedReply();
  for (;;) {
    int fd = accept(listen_fd, nullptr, nullptr);
    // A failed accept is simply tried again; the loop never ends, so `reply` lives as long as
    // every thread that holds it by reference.
    if (fd < 0) continue;
    try {
      std::thread([fd, pause, &reply] {
        std::string line;
        char buffer[32700];
        bool done = false;
        while (!done) {
          ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          // Any CR or LF ends the exchange once the chunk is read, but only a nonempty line is
          // answered: in "X\r\n" the CR sends the reply and the LF, on an empty line, sends
          // nothing.
          for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\r' || buffer[i] == '\n') {
              if (!line.empty()) {
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(pause);
              }
              done = true;
              line.clear();
            } else {
              line += buffer[i];
            }
          }
        }
        close(fd);
      }).detach();
    } catch (...) {
      close(fd);
    }
  }
}

// A listening socket on kAddress with a backlog of 4096; SO_REUSEADDR lets the port be bound while
// old connections on it linger, and any failure ends the process.
int Listen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kAddress, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("baseline listen");
    _exit(1);
  }
  return fd;
}

// One exchange; the time from connect to the NUL, or a negative value when it failed.
double Exchange(uint16_t port, const std::string& expected) {
  // Only a reply equal to the expected bytes up to and including its NUL counts; a short reply,
  // extra bytes in the chunk with the NUL, a refused connect or the 10-second receive timeout all
  // give -1.
  Steady::time_point start = Steady::now();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The client reads to the NUL and resets, as it never waits for the close; this keeps the
  // client's ports out of TIME_WAIT.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kAddress, &a.sin_addr);
  double result = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, kRequest, std::strlen(kRequest), MSG_NOSIGNAL) > 0) {
    std::string got;
    char buffer[16384];
    for (;;) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
      if (got.find('\0') != std::string::npos) break;
    }
    if (got == expected) {
      result = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    }
  }
  close(fd);
  return result;
}

struct ProcessPeak {
  long threads = 0;
  long rss_kb = 0;
};

// Keeps the highest Threads and VmRSS seen in any call, so the one ProcessPeak passed to every
// Load holds the peak over all client counts.
void Sample(pid_t pid, ProcessPeak* peak) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value;
  while (in >> key) {
    if (key == "Threads:" && in >> value) peak->threads = std::max(peak->threads, value);
    if (key == "VmRSS:" && in >> value) peak->rss_kb = std::max(peak->rss_kb, value);
  }
}

struct Result {
  double per_second = 0, p50 = 0, p99 = 0;
  long failures = 0;
};

// One thread per client, each with its own time list and failure count so that no locking is
// needed, while the calling thread samples the server every 20 ms until `seconds` are up. A client
// sees `stop` only between exchanges, so one still in progress finishes and is counted, while
// per_second divides by `seconds` alone.
Result Load(uint16_t port, int clients, double seconds, pid_t server, ProcessPeak* peak) {
  const std::string expected = ExpectedReply();
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> times(static_cast<size_t>(clients));
  std::vector<long> failures(static_cast<size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (!stop) {
        double t = Exchange(port, expected);
        if (t < 0) {
          ++failures[static_cast<size_t>(c)];
        } else {
          times[static_cast<size_t>(c)].push_back(t);
        }
      }
    });
  }
  Steady::time_point end = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                               std::chrono::duration<double>(seconds));
  while (Steady::now() < end) {
    Sample(server, peak);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  Result r;
  for (size_t c = 0; c < times.size(); ++c) {
    all.insert(all.end(), times[c].begin(), times[c].end());
    r.failures += failures[c];
  }
  std::sort(all.begin(), all.end());
  r.per_second = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    // With 200 times, p50 is all[100] and p99 is all[198]; the min keeps p99 in range, and with
    // one time both are all[0].
    r.p50 = all[all.size() / 2];
    r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

bool WaitForPort(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kAddress, &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int pause_ms = 2000;
  std::vector<int> client_counts = {1, 16, 128};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--seconds") seconds = std::atof(argv[i + 1]);
    if (name == "--pause-ms") pause_ms = std::atoi(argv[i + 1]);
    // A comma list read with atoi at each start, "1,16,128" giving 1, 16 and 128; an empty list
    // leaves no counts and so no runs.
    if (name == "--clients") {
      client_counts.clear();
      std::string list = argv[i + 1];
      for (size_t p = 0; p < list.size();) {
        client_counts.push_back(std::atoi(list.c_str() + p));
        p = list.find(',', p);
        if (p == std::string::npos) break;
        ++p;
      }
    }
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The soft descriptor limit is raised to the hard one for the client sockets.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // The baseline forks before this process has threads.
  int baseline_fd = Listen(kBaselinePort);
  pid_t baseline = fork();
  if (baseline == 0) RunBaseline(baseline_fd, std::chrono::milliseconds(pause_ms));
  // The parent drops its copy of the listening socket; the child's copy keeps the port open.
  close(baseline_fd);
  if (baseline < 0) {
    std::perror("fork");
    return 1;
  }

  // A folder made by hand with mkdtemp; if that fails, only the baseline has been started, so only
  // it is stopped.
  std::string tmpl = (fs::temp_directory_path() / "kavu-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    kavu::bench::StopChild(baseline);
    return 1;
  }
  // Every way out below stops what this program started and removes its folder.
  auto fail = [&](const std::string& why, pid_t dronel) {
    std::fprintf(stderr, "%s\n", why.c_str());
    if (dronel > 0) kavu::bench::StopChild(dronel);
    kavu::bench::StopChild(baseline);
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return 1;
  };
  fs::path root = fs::path(tmpl) / "TS1";
  std::string error;
  std::string store = kavu::bench::CreateServerMachine(root, kAddress, &error);
  if (store.empty()) return fail(error, 0);
  // The file the request names, holding the lines the baseline answers, so that both replies can
  // be checked against ExpectedReply.
  kavu::WriteContainerFile(store, "BENCH.TXT", FileLines());

  // Dronel is given the same --pause-ms as the baseline's pause.
  pid_t dronel = kavu::bench::StartDronel(root, {"--pause-ms", std::to_string(pause_ms)});
  if (dronel < 0) return fail("cannot start dronel", 0);
  // Both must accept within their five seconds before any load runs; on failure both children are
  // stopped.
  if (!WaitForPort(kDronelPort) || !WaitForPort(kBaselinePort)) {
    return fail("servers did not start", dronel);
  }

  std::printf("GETFILE of a 100-line file (%zu bytes with NUL), %.0f s per run, pause %d ms\n",
              ExpectedReply().size(), seconds, pause_ms);
  std::printf("%-8s %-8s %12s %10s %10s %9s\n", "clients", "server", "replies/s", "p50 ms",
              "p99 ms", "failures");
  ProcessPeak dronel_peak, baseline_peak;
  for (int clients : client_counts) {
    Result d = Load(kDronelPort, clients, seconds, dronel, &dronel_peak);
    std::printf("%-8d %-8s %12.0f %10.3f %10.3f %9ld\n", clients, "dronel", d.per_second, d.p50,
                d.p99, d.failures);
    // The rest of pause_ms + 500 ms, 2500 ms for the default, outlasts the pause the baseline
    // holds each answered connection before closing it.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms + 500));
    Result b = Load(kBaselinePort, clients, seconds, baseline, &baseline_peak);
    std::printf("%-8d %-8s %12.0f %10.3f %10.3f %9ld\n", clients, "baseline", b.per_second, b.p50,
                b.p99, b.failures);
    // Dronel's replies per second over the baseline's: 400 against 500 prints 0.80, and 0 when the
    // baseline had none.
    std::printf("%-8d %-8s %12.2f\n", clients, "ratio",
                b.per_second > 0 ? d.per_second / b.per_second : 0.0);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms + 500));
  }
  std::printf("peak threads: dronel %ld, baseline %ld\n", dronel_peak.threads,
              baseline_peak.threads);
  std::printf("peak resident memory: dronel %ld KiB, baseline %ld KiB\n", dronel_peak.rss_kb,
              baseline_peak.rss_kb);
  kavu::bench::StopChild(dronel);
  kavu::bench::StopChild(baseline);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
