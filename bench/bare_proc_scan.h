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

// One bare scan per run, with `range(0)` extra sleeping processes.
inline void BM_BareProcScan(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  double total = 0;
  int processes = 0;
  for (auto _ : state) {
    double t0 = ProcessCpuMs();
    processes = BareProcScan();
    total += ProcessCpuMs() - t0;
  }
  state.counters["proc_ms"] = total / static_cast<double>(state.iterations());
  state.counters["processes"] = processes;
}

}  // namespace kavu::bench
