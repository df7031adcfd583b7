/*
 * Gathers per-process counters for a machine from /proc on Linux. Small helpers read stat, status,
 * io, the fd folder and the exe link of a pid through one reused path buffer, and convert kernel
 * units into the 100 ns ticks and bytes a ProcessSample holds. ProcessSampler::Read lists /proc,
 * parses each stat, and keeps per-pid facts between readings, so membership and the program name
 * are worked out once per program. Only processes that belong have their changing counters read.
 * The free functions read one process without any cache, or look up its environment.
 */
#include "platform/perfdata/proc_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/base/number.h"
#include "platform/perfdata/program_name.h"

namespace kavu::platform::perf {

namespace {

// Reads a whole /proc file; /proc files report no size, so read until the end.
bool ReadProcFile(const char* path, std::string* out, size_t limit = 1 << 20) {
  // Reading stops at end of file or once at least `limit` bytes are held; the last chunk may carry
  // it past the limit by up to one buffer.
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

// Reads a small /proc file into `buf`; its length, or -1 when it cannot be read. A file
// longer than the buffer is cut, which the callers' files never are.
ssize_t ReadSmallFile(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < size) {
    // Short reads are repeated until the buffer is full or the file ends, so the length is at most
    // `size` and the text is never NUL-terminated.
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<ssize_t>(got);
}

// "/proc/PID/" and a file name after it, without an allocation per file.
class ProcPath {
 public:
  explicit ProcPath(pid_t pid) {
    std::memcpy(buf_, "/proc/", 6);
    // The pid's digits follow the six bytes of "/proc/", and prefix_ marks where each leaf goes.
    // Each call overwrites the previous leaf, so a returned pointer is good only until the next
    // call.
    char* end = std::to_chars(buf_ + 6, buf_ + 32, pid).ptr;
    *end++ = '/';
    prefix_ = static_cast<size_t>(end - buf_);
  }
  const char* operator()(std::string_view leaf) {
    std::memcpy(buf_ + prefix_, leaf.data(), leaf.size());
    buf_[prefix_ + leaf.size()] = '\0';
    return buf_;
  }

 private:
  char buf_[64];
  size_t prefix_;
};

uint64_t TicksTo100ns(uint64_t ticks) {
  // Ticks per second are asked once, and 100 is assumed when sysconf fails. At 100 Hz a tick is
  // 10'000'000 / 100 = 100000 units of 100 ns, so 3 ticks give 300000.
  static const long hz = sysconf(_SC_CLK_TCK);
  return ticks * (10'000'000 / static_cast<uint64_t>(hz > 0 ? hz : 100));
}

template <typename T>
T Number(std::string_view text) {
  T v{};
  // Text without a number leaves v at zero. Parsing stops at the first non-digit, so callers may
  // pass a field followed by the rest of its line.
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// What /proc/PID/stat tells of a process, besides its counters.
struct StatFacts {
  uint64_t start_time = 0;
  std::string_view comm;  // into the buffer read
  bool kernel_thread = false;
};

constexpr uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

// Fills the counters of `s` that /proc/PID/stat holds.
bool ParseStat(std::string_view stat, ProcessSample* s, StatFacts* facts) {
  // The command name may itself hold ')' or blanks, so the last ')' is taken as its end, which
  // keeps the fields after it aligned.
  size_t open_paren = stat.find('(');
  size_t close_paren = stat.rfind(')');
  if (open_paren == std::string_view::npos || close_paren == std::string_view::npos ||
      close_paren < open_paren) {
    return false;
  }
  facts->comm = stat.substr(open_paren + 1, close_paren - open_paren - 1);
  // Fields from the state (field 3) on, split at blanks; numbered as proc(5) counts them.
  constexpr size_t kLastField = 41;
  // f[n] is field n, and f[0..2] stay empty. close_paren + 2 skips ") " so splitting starts at
  // field 3, the state.
  std::string_view f[kLastField + 1];
  std::string_view rest = stat.substr(std::min(stat.size(), close_paren + 2));
  size_t n = 3;
  while (n <= kLastField && !rest.empty()) {
    size_t sp = rest.find(' ');
    f[n++] = rest.substr(0, sp);
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  // A line with fewer than 41 fields is treated as unreadable, and the process is skipped.
  if (n <= kLastField) return false;
  s->ppid = Number<pid_t>(f[4]);
  // Minor plus major faults are truncated to 32 bits, so a large total wraps.
  s->page_faults = static_cast<uint32_t>(Number<uint64_t>(f[10]) + Number<uint64_t>(f[12]));
  s->user_100ns = TicksTo100ns(Number<uint64_t>(f[14]));
  s->kernel_100ns = TicksTo100ns(Number<uint64_t>(f[15]));
  // Field 41 is the scheduling policy and field 19 the nice value.
  s->priority_base = PriorityBaseFromNice(Number<int>(f[41]), Number<int>(f[19]));
  s->threads = Number<uint32_t>(f[20]);
  facts->start_time = Number<uint64_t>(f[22]);
  facts->kernel_thread = (Number<uint64_t>(f[9]) & kKernelThreadFlag) != 0;
  s->virtual_bytes = Number<uint64_t>(f[23]);
  return true;
}

// The "Vm..." and "Rss..." lines of /proc/PID/status, in one pass.
void ParseStatus(std::string_view status, ProcessSample* s) {
  uint64_t anon = 0, swap = 0;
  while (!status.empty()) {
    size_t eol = status.find('\n');
    std::string_view line = status.substr(0, eol);
    status.remove_prefix(eol == std::string_view::npos ? status.size() : eol + 1);
    // Lines shorter than six characters, or not starting with 'V' or 'R', cannot hold a wanted key
    // and are passed over before any search.
    if (line.size() < 6 || (line[0] != 'V' && line[0] != 'R')) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));
    // Values are in kB. For example, "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152 bytes, and the
    // unit after the number stops the parse.
    const uint64_t bytes = Number<uint64_t>(value) * 1024;
    if (key == "VmPeak")
      s->virtual_peak = bytes;
    else if (key == "VmRSS")
      s->working_set = bytes;
    else if (key == "VmHWM")
      s->working_set_peak = bytes;
    else if (key == "RssAnon")
      anon = bytes;
    else if (key == "VmSwap")
      swap = bytes;
    else if (key == "VmPTE")
      s->pool_nonpaged = bytes;
  }
  // A missing RssAnon or VmSwap line adds zero.
  s->private_bytes = anon + swap;
}

uint64_t IoField(std::string_view io, std::string_view key) {
  size_t at = io.find(key);
  // The key includes its ": ", so the number starts right after it. The first occurrence is used,
  // and a missing key gives 0.
  return at == std::string_view::npos ? 0 : Number<uint64_t>(io.substr(at + key.size()));
}

uint32_t CountDirectoryEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return 0;
  uint32_t n = 0;
  while (dirent* e = readdir(dir)) {
    // Skipping names that begin with '.' leaves out "." and ".."; a folder that cannot be opened
    // counts 0.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// Open descriptors: the size the kernel reports for the fd folder (Linux 6.2 on) spares
// listing it; an older kernel reports 0 and the folder is listed.
uint32_t CountHandles(ProcPath& path) {
  struct stat st {};
  if (stat(path("fd"), &st) == 0 && st.st_size > 0) return static_cast<uint32_t>(st.st_size);
  return CountDirectoryEntries(path("fd"));
}

// The counters that change while a process runs, from the files beside its stat.
void ReadChangingCounters(ProcPath& path, ProcessSample* s) {
  char buf[16384];  // status lists the groups before the memory lines
  ssize_t n = ReadSmallFile(path("status"), buf, sizeof buf);
  if (n > 0) ParseStatus(std::string_view(buf, static_cast<size_t>(n)), s);
  // The buffer is reused for io once status is parsed, and an unreadable io file leaves io_bytes
  // at 0.
  n = ReadSmallFile(path("io"), buf, sizeof buf);
  if (n > 0) {
    std::string_view io(buf, static_cast<size_t>(n));
    s->io_bytes = IoField(io, "rchar: ") + IoField(io, "wchar: ");
  }
  s->handles = CountHandles(path);
}

std::string ExecutableName(ProcPath& path, std::string_view comm) {
  char target[4096];
  // readlink adds no NUL, so the returned length bounds the view.
  ssize_t n = readlink(path("exe"), target, sizeof target - 1);
  if (n > 0) {
    std::string_view exe(target, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // A deleted executable's link ends in " (deleted)"; dropping that suffix gives the same name
    // as before the deletion.
    if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
    return ProgramNameFromPath(exe);
  }
  // Another user's process hides its executable; its command line is still readable.
  std::string cmdline;
  if (ReadProcFile(path("cmdline"), &cmdline, 4096) && !cmdline.empty() && cmdline[0] != '\0') {
    // cmdline separates arguments with NULs, so c_str() ends after argv[0]. An empty first
    // argument falls through to comm.
    return ProgramNameFromPath(cmdline.c_str());
  }
  return ProgramNameFromPath(comm);  // kernel threads have neither
}

}  // namespace

uint32_t PriorityBaseFromNice(int policy, int nice) {
  // Real-time policies give 24 at any nice value. Otherwise nice bands give 13, 10, 8, 6 or 4; for
  // example, nice -5 gives 10 and nice 19 gives 4.
  if (policy == SCHED_FIFO || policy == SCHED_RR) return 24;
  if (nice <= -10) return 13;
  if (nice < 0) return 10;
  if (nice == 0) return 8;
  if (nice < 10) return 6;
  return 4;
}

// Reads the process with no membership check and no cache, so the name is looked up on every call.
bool ReadProcessSample(pid_t pid, ProcessSample* out) {
  ProcPath path(pid);
  char stat[4096];
  ssize_t n = ReadSmallFile(path("stat"), stat, sizeof stat);
  ProcessSample s;
  StatFacts facts;
  if (n <= 0 || !ParseStat(std::string_view(stat, static_cast<size_t>(n)), &s, &facts))
    return false;
  s.pid = pid;
  ReadChangingCounters(path, &s);
  s.name = ExecutableName(path, facts.comm);
  *out = std::move(s);
  return true;
}

namespace {

bool EnvironmentValue(const std::string& env, const std::string& name, std::string* value) {
  // Matching on "NAME=" keeps NAME from matching a longer name such as NAMEX, and the first
  // matching entry wins.
  std::string prefix = name + "=";
  size_t at = 0;
  while (at < env.size()) {
    // Entries are NUL-separated, and a last entry without a NUL runs to the end.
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

}  // namespace

bool ProcessEnvironmentValue(pid_t pid, const std::string& name, std::string* value) {
  std::string env;
  ProcPath path(pid);
  return ReadProcFile(path("environ"), &env, 1 << 22) && EnvironmentValue(env, name, value);
}

bool ProcessEnvironmentHas(pid_t pid, const std::string& entry) {
  // The entry splits at its first '='. An entry without one never matches, and the value must
  // equal the remainder exactly.
  size_t eq = entry.find('=');
  std::string value;
  return eq != std::string::npos && ProcessEnvironmentValue(pid, entry.substr(0, eq), &value) &&
         value == entry.substr(eq + 1);
}

ProcessSampler::ProcessSampler(const Machine& machine)
    : host_(machine.config().host), root_entry_(machine.RootEnvironmentEntry()) {
  std::error_code ec;
  // The root is canonicalized once here, so Belongs has a fixed path to compare each process's
  // root against.
  canonical_root_ = std::filesystem::weakly_canonical(machine.root(), ec).string();
}

std::optional<bool> ProcessSampler::Belongs(pid_t pid, bool kernel_thread) {
  // A host machine claims every process, kernel threads included.
  if (host_) return true;
  if (kernel_thread) return false;
  std::string env, value;
  ProcPath path(pid);
  if (!ReadProcFile(path("environ"), &env, 1 << 22) || env.empty()) return std::nullopt;
  if (!EnvironmentValue(env, "KAVU_ROOT", &value)) return false;
  // The exact entry is tried first. Only when it differs is the process's value canonicalized, so
  // another spelling of the same path still matches.
  if ("KAVU_ROOT=" + value == root_entry_) return true;
  std::error_code ec;
  return std::filesystem::weakly_canonical(value, ec).string() == canonical_root_;
}

MachineSample ProcessSampler::Read() {
  MachineSample sample;
  // Read whole: a machine with many processors has a long file.
  std::string cpu;
  if (ReadProcFile("/proc/stat", &cpu, 1 << 20) && cpu.size() > 3) {
    // "cpu  user nice system idle iowait ..." then one "cpuN" line per processor.
    std::string_view text(cpu);
    // Skipping "cpu" leaves the aggregate line's numbers, and strtoull skips the blanks between
    // them.
    const char* p = cpu.c_str() + 3;
    char* end = nullptr;
    uint64_t v[5];
    for (uint64_t& field : v) {
      field = std::strtoull(p, &end, 10);
      p = end;
    }
    // Idle plus iowait, the fourth and fifth numbers of the line.
    sample.idle_100ns = TicksTo100ns(v[3] + v[4]);
    uint32_t processors = 0;
    // Only lines that follow a newline are checked. The aggregate line opens the file and is not
    // counted, so four cpuN lines give 4.
    for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
      if (text.compare(at + 1, 3, "cpu") == 0) ++processors;
    }
    // A file without per-processor lines still reports one processor. An unreadable file keeps the
    // defaults of zero idle and one processor.
    sample.processors = std::max<uint32_t>(processors, 1);
  }

  std::vector<pid_t> pids;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      std::optional<pid_t> pid = ParseNumber<pid_t>(e->d_name);
      if (pid && *pid > 0) pids.push_back(*pid);
    }
    closedir(dir);
  }
  // Sorting gives the pid order that Read promises.
  std::sort(pids.begin(), pids.end());
  // Each reading gets a new number, and entries stamped with it are the ones met now.
  ++reading_;
  sample.processes.reserve(pids.size());
  for (pid_t pid : pids) {
    ProcPath path(pid);
    char stat[4096];
    ssize_t n = ReadSmallFile(path("stat"), stat, sizeof stat);
    ProcessSample s;
    StatFacts facts;
    // A vanished process, or one whose stat does not parse, is never stamped, so its entry is
    // erased below.
    if (n <= 0 || !ParseStat(std::string_view(stat, static_cast<size_t>(n)), &s, &facts)) continue;
    // A pid taken by a new process, or a process that started another program, is met anew.
    Known& known = known_[pid];
    // A new entry has seen 0, which no reading stamps because reading_ is at least 1 here. A
    // changed start time means a reused pid and a changed comm means a new program; both start
    // over with unknown membership and no name.
    if (known.seen == 0 || known.start_time != facts.start_time || known.comm != facts.comm) {
      known = Known{facts.start_time, std::string(facts.comm), std::nullopt, {}, 0};
    }
    // Membership is asked only while it is unknown, and a settled answer is kept for the life of
    // the program.
    if (!known.belongs) known.belongs = Belongs(pid, facts.kernel_thread);
    known.seen = reading_;
    // Processes that do not belong, or cannot be told yet, skip the costly reads.
    if (!known.belongs.value_or(false)) continue;
    s.pid = pid;
    ReadChangingCounters(path, &s);
    // The name is worked out once, on the first reading that finds the process belongs.
    if (known.name.empty()) known.name = ExecutableName(path, facts.comm);
    s.name = known.name;
    sample.processes.push_back(std::move(s));
  }
  // Entries for pids not met in this reading are dropped, so the map never outgrows the live
  // processes.
  std::erase_if(known_, [this](const auto& entry) { return entry.second.seen != reading_; });
  return sample;
}

// A fresh sampler has no cache, so every membership and name is looked up anew.
MachineSample ReadMachineSample(const Machine& machine) { return ProcessSampler(machine).Read(); }

}  // namespace kavu::platform::perf
