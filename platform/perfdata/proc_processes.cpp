#include "platform/perfdata/proc_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/perfdata/program_name.h"

namespace kavu::platform::perf {

namespace {

// Reads a whole /proc file; /proc files report no size, so read until the end.
bool ReadProcFile(const char* path, std::string* out, size_t limit = 1 << 20) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  while (out->size() < limit) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::string ProcPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

uint64_t TicksTo100ns(uint64_t ticks) {
  static const long hz = sysconf(_SC_CLK_TCK);
  return ticks * (10'000'000 / static_cast<uint64_t>(hz > 0 ? hz : 100));
}

// "VmRSS:     1234 kB" lines of /proc/PID/status, in bytes.
uint64_t StatusKb(std::string_view status, std::string_view key) {
  size_t at = 0;
  while ((at = status.find(key, at)) != std::string_view::npos) {
    if ((at == 0 || status[at - 1] == '\n') && at + key.size() < status.size() &&
        status[at + key.size()] == ':') {
      return std::strtoull(status.data() + at + key.size() + 1, nullptr, 10) * 1024;
    }
    at += key.size();
  }
  return 0;
}

uint32_t CountDirectoryEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return 0;
  uint32_t n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

std::string ExecutableName(pid_t pid, std::string_view comm) {
  char target[4096];
  ssize_t n = readlink(ProcPath(pid, "exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string_view path(target, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    return ProgramNameFromPath(path);
  }
  // Another user's process hides its executable; its command line is still readable.
  std::string cmdline;
  if (ReadProcFile(ProcPath(pid, "cmdline").c_str(), &cmdline, 4096) && !cmdline.empty() &&
      cmdline[0] != '\0') {
    return ProgramNameFromPath(cmdline.c_str());
  }
  return ProgramNameFromPath(comm);  // kernel threads have neither
}

}  // namespace

uint32_t PriorityBaseFromNice(int policy, int nice) {
  if (policy == SCHED_FIFO || policy == SCHED_RR) return 24;
  if (nice <= -10) return 13;
  if (nice < 0) return 10;
  if (nice == 0) return 8;
  if (nice < 10) return 6;
  return 4;
}

bool ReadProcessSample(pid_t pid, ProcessSample* out) {
  std::string stat;
  if (!ReadProcFile(ProcPath(pid, "stat").c_str(), &stat, 4096)) return false;
  size_t open_paren = stat.find('(');
  size_t close_paren = stat.rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos ||
      close_paren < open_paren) {
    return false;
  }
  std::string comm = stat.substr(open_paren + 1, close_paren - open_paren - 1);
  // Fields from the state (field 3) on, split at blanks.
  std::vector<std::string_view> f;
  std::string_view rest(stat);
  rest.remove_prefix(std::min(rest.size(), close_paren + 2));
  while (!rest.empty()) {
    size_t sp = rest.find(' ');
    f.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  if (f.size() < 39) return false;
  auto num = [&](size_t field) {  // field numbers as proc(5) counts them
    return std::strtoll(std::string(f[field - 3]).c_str(), nullptr, 10);
  };
  ProcessSample s;
  s.pid = pid;
  s.ppid = static_cast<pid_t>(num(4));
  s.page_faults = static_cast<uint32_t>(num(10) + num(12));
  s.user_100ns = TicksTo100ns(static_cast<uint64_t>(num(14)));
  s.kernel_100ns = TicksTo100ns(static_cast<uint64_t>(num(15)));
  s.priority_base = PriorityBaseFromNice(static_cast<int>(num(41)), static_cast<int>(num(19)));
  s.threads = static_cast<uint32_t>(num(20));
  s.virtual_bytes = static_cast<uint64_t>(num(23));

  std::string status;
  if (ReadProcFile(ProcPath(pid, "status").c_str(), &status, 16384)) {
    s.virtual_peak = StatusKb(status, "VmPeak");
    s.working_set = StatusKb(status, "VmRSS");
    s.working_set_peak = StatusKb(status, "VmHWM");
    s.private_bytes = StatusKb(status, "RssAnon") + StatusKb(status, "VmSwap");
    s.pool_nonpaged = StatusKb(status, "VmPTE");
  }
  std::string io;
  if (ReadProcFile(ProcPath(pid, "io").c_str(), &io, 4096)) {
    auto field = [&](std::string_view key) -> uint64_t {
      size_t at = io.find(key);
      return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + key.size(), nullptr, 10);
    };
    s.io_bytes = field("rchar: ") + field("wchar: ");
  }
  s.handles = CountDirectoryEntries(ProcPath(pid, "fd"));
  s.name = ExecutableName(pid, comm);
  *out = std::move(s);
  return true;
}

bool ProcessEnvironmentValue(pid_t pid, const std::string& name, std::string* value) {
  std::string env;
  if (!ReadProcFile(ProcPath(pid, "environ").c_str(), &env, 1 << 22)) return false;
  std::string prefix = name + "=";
  size_t at = 0;
  while (at < env.size()) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, prefix.size(), prefix) == 0) {
      if (value != nullptr) *value = env.substr(at + prefix.size(), end - at - prefix.size());
      return true;
    }
    at = end + 1;
  }
  return false;
}

bool ProcessEnvironmentHas(pid_t pid, const std::string& entry) {
  size_t eq = entry.find('=');
  std::string value;
  return eq != std::string::npos && ProcessEnvironmentValue(pid, entry.substr(0, eq), &value) &&
         value == entry.substr(eq + 1);
}

MachineSample ReadMachineSample(const Machine& machine) {
  MachineSample sample;
  std::string cpu;
  if (ReadProcFile("/proc/stat", &cpu, 1 << 20)) {
    // "cpu  user nice system idle iowait ..." then one "cpuN" line per processor.
    size_t eol = cpu.find('\n');
    std::vector<uint64_t> v;
    const char* p = cpu.c_str() + 3;
    char* end = nullptr;
    for (int i = 0; i < 5; ++i) {
      v.push_back(std::strtoull(p, &end, 10));
      p = end;
    }
    sample.idle_100ns = TicksTo100ns(v[3] + v[4]);
    uint32_t n = 0;
    for (size_t at = eol; at != std::string::npos; at = cpu.find('\n', at + 1)) {
      if (cpu.compare(at + 1, 3, "cpu") == 0) ++n;
    }
    sample.processors = std::max<uint32_t>(n, 1);
  }

  std::string root_entry = machine.RootEnvironmentEntry();
  std::string canonical_root;
  {
    std::error_code ec;
    canonical_root = std::filesystem::weakly_canonical(machine.root(), ec).string();
  }
  auto belongs = [&](pid_t pid) {
    if (machine.config().host) return true;
    std::string value;
    if (!ProcessEnvironmentValue(pid, "KAVU_ROOT", &value)) return false;
    if ("KAVU_ROOT=" + value == root_entry) return true;
    std::error_code ec;
    return std::filesystem::weakly_canonical(value, ec).string() == canonical_root;
  };

  std::vector<pid_t> pids;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
  }
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    if (!belongs(pid)) continue;
    ProcessSample s;
    if (ReadProcessSample(pid, &s)) sample.processes.push_back(std::move(s));
  }
  return sample;
}

}  // namespace kavu::platform::perf
