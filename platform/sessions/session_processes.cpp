#include "platform/sessions/session_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/text.h"
#include "platform/perfdata/proc_processes.h"
#include "platform/sessions/program_match.h"

namespace kavu::platform {

namespace {

// State and process group from /proc/PID/stat ("pid (comm) S ppid pgrp ..."); the name may
// hold blanks and parentheses, so the fields are read after its last ")".
bool ReadStat(pid_t pid, char* state, pid_t* group, pid_t* parent = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  long ppid = 0, pgrp = 0;
  if (!(fields >> *state >> ppid >> pgrp)) return false;
  *group = static_cast<pid_t>(pgrp);
  if (parent != nullptr) *parent = static_cast<pid_t>(ppid);
  return true;
}

int sigchld_pipe = -1;  // the write end

void OnChild(int) {
  const int saved = errno;
  const char one = 1;
  if (write(sigchld_pipe, &one, 1) < 0) {
    // Full: a wake-up is pending already.
  }
  errno = saved;
}

}  // namespace

std::optional<uint32_t> ParseSessionId(std::string_view text) {
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

std::optional<uint32_t> CurrentSessionId() {
  const char* value = std::getenv(kSessionEnvironmentName);
  return value == nullptr ? std::optional<uint32_t>(0) : ParseSessionId(value);
}

std::vector<pid_t> SessionProcesses(const Machine& machine, uint32_t id, pid_t group) {
  const std::string root_entry = machine.RootEnvironmentEntry();
  const std::string session_entry = std::string(kSessionEnvironmentName) + "=" + std::to_string(id);
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    char state = 0;
    pid_t pgrp = 0;
    if (pid == getpid() || !ReadStat(pid, &state, &pgrp) || state == 'Z') continue;
    if ((group > 0 && pgrp == group) || (perf::ProcessEnvironmentHas(pid, session_entry) &&
                                         perf::ProcessEnvironmentHas(pid, root_entry)))
      pids.push_back(pid);
  }
  return pids;
}

namespace {

// Each /proc entry that is a process, with its parent, state and group.
struct ProcEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = 0;
};

std::vector<ProcEntry> ProcEntries() {
  std::vector<ProcEntry> entries;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcEntry p;
    p.pid = static_cast<pid_t>(std::stol(name));
    if (ReadStat(p.pid, &p.state, &p.group, &p.parent)) entries.push_back(p);
  }
  return entries;
}

bool CallerIsSubreaper() {
  int set = 0;
  return prctl(PR_GET_CHILD_SUBREAPER, &set) == 0 && set != 0;
}

// SIGTERM to what `left` lists (and the group of `group_leader`), SIGKILL to what is left after
// `grace`, again in each round, so that one re-parented or forked meanwhile goes too.
bool EndListed(const std::function<std::vector<pid_t>()>& left, pid_t group_leader,
               std::chrono::milliseconds grace) {
  std::set<pid_t> signalled;
  auto signal_all = [&](int sig) {
    if (group_leader > 0) kill(-group_leader, sig);
    std::vector<pid_t> pids = left();
    for (pid_t pid : pids) {
      if (kill(pid, sig) == 0) signalled.insert(pid);
    }
    return pids.empty();
  };
  // Those that were the caller's own children are reaped, so that none stays a zombie: after
  // the look, so that one that ends in between is reaped too.
  auto none_left = [&] {
    const bool none = left().empty();
    for (pid_t pid : signalled) waitpid(pid, nullptr, WNOHANG);
    return none;
  };
  if (signal_all(SIGTERM)) return true;
  const auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (none_left()) return true;
  }
  const auto kill_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < kill_end) {
    signal_all(SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (none_left()) return true;
  }
  return false;
}

}  // namespace

std::vector<pid_t> CallerDescendants() { return Descendants(getpid()); }

std::vector<pid_t> Descendants(pid_t root) {
  const std::vector<ProcEntry> entries = ProcEntries();
  std::set<pid_t> below = {root};
  std::vector<pid_t> found;
  // Parents come before their children in no order /proc promises: rounds until none is added.
  for (bool added = true; added;) {
    added = false;
    for (const ProcEntry& p : entries) {
      if (below.count(p.pid) != 0 || below.count(p.parent) == 0) continue;
      below.insert(p.pid);
      added = true;
      if (p.state != 'Z' && p.state != 'X') found.push_back(p.pid);
    }
  }
  return found;
}

std::vector<pid_t> UserProcesses(uid_t uid) {
  std::vector<pid_t> pids;
  for (const ProcEntry& p : ProcEntries()) {
    if (p.pid == getpid() || p.state == 'Z' || p.state == 'X') continue;
    std::ifstream in("/proc/" + std::to_string(p.pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Uid:")) continue;
      std::istringstream ids(line.substr(4));
      for (long id = 0; ids >> id;) {
        if (static_cast<uid_t>(id) == uid) {
          pids.push_back(p.pid);
          break;
        }
      }
      break;
    }
  }
  return pids;
}

bool EndSessionProcesses(const Machine& machine, uint32_t id, pid_t group_leader,
                         std::chrono::milliseconds grace,
                         const std::vector<std::string_view>& kept_programs) {
  std::vector<std::string> kept;
  for (std::string_view name : kept_programs) kept.push_back(ToUpperAscii(name));
  // The host is the subreaper of all it started: what left the group and the mark is below it.
  const bool descendants = CallerIsSubreaper();
  auto left = [&] {
    std::vector<pid_t> pids = SessionProcesses(machine, id, group_leader);
    if (descendants) {
      for (pid_t pid : CallerDescendants())
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    if (kept.empty()) return pids;
    std::erase_if(pids, [&](pid_t pid) {
      // A program that cannot be named may be one of them: it is left alone too.
      std::optional<std::string> name = ProcessProgramName(pid);
      return !name || std::find(kept.begin(), kept.end(), ToUpperAscii(*name)) != kept.end();
    });
    return pids;
  };
  // A caller in the group ends the others one by one, never itself; so does a caller that
  // keeps some, since the group may hold them.
  const pid_t group = group_leader != getpgrp() && kept.empty() ? group_leader : -1;
  return EndListed(left, group, grace);
}

bool EndUserProcesses(const Machine& machine, uid_t uid, std::chrono::milliseconds grace) {
  if (machine.config().host || !machine.config().ids.Contains(uid) || uid == 0 || uid == geteuid())
    return false;
  return EndListed([uid] { return UserProcesses(uid); }, -1, grace);
}

bool KillProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds wait) {
  std::vector<pid_t> left;
  for (pid_t pid : pids) {
    if (pid > 0 && kill(pid, SIGKILL) == 0) left.push_back(pid);
  }
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Gone, or a zombie that only its parent can reap. One of ours may turn zombie between a
    // reap and the look at its state: it is reaped again once it shows as one.
    std::erase_if(left, [](pid_t pid) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
      char state = 0;
      pid_t group = 0;
      if (!ReadStat(pid, &state, &group)) return true;
      if (state != 'Z' && state != 'X') return false;
      waitpid(pid, nullptr, WNOHANG);
      return true;
    });
    if (left.empty()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::unique_ptr<SessionDescendants> SessionDescendants::Start(std::function<void()> changed,
                                                              std::string* error) {
  if (sigchld_pipe >= 0) {
    *error = "the descendants are watched already";
    return nullptr;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    *error = std::string("cannot become the child subreaper: ") + std::strerror(errno);
    return nullptr;
  }
  int fds[2];
  const int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0 || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("no pipe for SIGCHLD: ") + std::strerror(errno);
    if (stop >= 0) close(stop);
    return nullptr;
  }
  sigchld_pipe = fds[1];
  struct sigaction child {};
  child.sa_handler = OnChild;
  child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&child.sa_mask);
  sigaction(SIGCHLD, &child, nullptr);
  return std::unique_ptr<SessionDescendants>(
      new SessionDescendants(fds[0], stop, std::move(changed)));
}

SessionDescendants::SessionDescendants(int wake, int stop, std::function<void()> changed)
    : wake_(wake), stop_(stop), changed_(std::move(changed)) {
  reaper_ = std::thread([this] {
    for (;;) {
      // Children that ended before the handler was there are reaped in the first round.
      Reap();
      pollfd p[2] = {{wake_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if ((p[1].revents & POLLIN) != 0) return;
      char drain[64];
      while (read(wake_, drain, sizeof drain) > 0) {
      }
    }
  });
}

SessionDescendants::~SessionDescendants() {
  uint64_t one = 1;
  if (write(stop_, &one, sizeof one) < 0) {
    // The reaper is not waiting.
  }
  if (reaper_.joinable()) reaper_.join();
  signal(SIGCHLD, SIG_DFL);
  close(sigchld_pipe);
  sigchld_pipe = -1;
  close(wake_);
  close(stop_);
}

void SessionDescendants::Reap() {
  bool reaped = false;
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) break;
    reaped = true;
    std::lock_guard<std::mutex> lock(mutex_);
    set_aside_.erase(pid);
  }
  if (reaped && changed_) changed_();
}

std::vector<pid_t> SessionDescendants::Children() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

void SessionDescendants::SetAsideCurrent() {
  std::vector<pid_t> now = Children();
  std::lock_guard<std::mutex> lock(mutex_);
  set_aside_.insert(now.begin(), now.end());
}

bool SessionDescendants::Any() {
  std::vector<pid_t> now = Children();
  std::lock_guard<std::mutex> lock(mutex_);
  // One set aside that has gone (reaped by whoever started it) cannot hide a new child that
  // gets its pid.
  std::erase_if(set_aside_,
                [&](pid_t pid) { return std::find(now.begin(), now.end(), pid) == now.end(); });
  for (pid_t pid : now)
    if (set_aside_.count(pid) == 0) return true;
  return false;
}

}  // namespace kavu::platform
