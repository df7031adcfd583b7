#pragma once

// The baseline of the process benchmarks: a bare scan of /proc over the same processes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench/bench_support.h"

namespace kavu::bench {

// The least a reader of the Process object's counters must do: for every process of
// /proc, open and read its stat, status and io files and ask the size of its fd folder
// (listing the folder where the kernel reports no size). Nothing is parsed or kept; the
// number of processes met is returned.
inline int BareProcScan() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  int processes = 0;
  char path[300];
  char buf[8192];
  auto slurp = [&](const char* leaf) {
    std::memcpy(std::strrchr(path, '/') + 1, leaf, std::strlen(leaf) + 1);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
    return true;
  };
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    if (!slurp("stat")) continue;
    ++processes;
    slurp("status");
    slurp("io");
    std::memcpy(std::strrchr(path, '/') + 1, "fd", 3);
    struct stat st {};
    if (stat(path, &st) == 0 && st.st_size == 0) {
      if (DIR* fds = opendir(path)) {
        while (readdir(fds) != nullptr) {
        }
        closedir(fds);
      }
    }
  }
  closedir(proc);
  return processes;
}

// A bare scan after each measured run, outside the benchmark's time, so that the run and the
// scan meet the same processes at nearly the same moment on a busy machine. Adds "scan_ms"
// (processor time of one scan) and "x_scan" (the run's processor time over the scan's).
class ScanBeside {
 public:
  void After(benchmark::State& state) {
    state.PauseTiming();
    double t0 = ProcessCpuMs();
    BareProcScan();
    scan_ms_ += ProcessCpuMs() - t0;
    state.ResumeTiming();
  }
  void Report(benchmark::State& state, double run_ms) const {
    const double runs = static_cast<double>(state.iterations());
    state.counters["scan_ms"] = scan_ms_ / runs;
    state.counters["x_scan"] = scan_ms_ > 0 ? run_ms / scan_ms_ : 0;
  }

 private:
  double scan_ms_ = 0;
};

}  // namespace kavu::bench
