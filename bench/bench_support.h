#pragma once

// What the benchmarks share: a temporary folder, sleeping processes to fill the process
// table, and the processor time of this process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kavu::bench {

// A folder that goes with the benchmark.
class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavu-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `n` processes of /bin/sleep, running once the constructor returns (it waits up to ten
// seconds for them to start the program); killed and reaped with this object.
class Sleepers {
 public:
  explicit Sleepers(int n) {
    // Every child holds the write end until its exec closes it, so the read end reaches its
    // end once all of them run /bin/sleep.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    for (int i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char byte;
    while (poll(&p, 1, 10000) > 0 && read(ready[0], &byte, 1) > 0) {
    }
    close(ready[0]);
  }
  ~Sleepers() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Processor time of this process so far, in milliseconds.
inline double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace kavu::bench
