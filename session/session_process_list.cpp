#include "session/session_process_list.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/perfdata/proc_processes.h"
#include "platform/perfdata/program_name.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"

namespace kavu::session {

WatchedProcess::WatchedProcess(pid_t pid)
    : pid_(pid), fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

WatchedProcess::~WatchedProcess() {
  if (fd_ >= 0) close(fd_);
}

WatchedProcess::WatchedProcess(WatchedProcess&& other) noexcept
    : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}

WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    pid_ = other.pid_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool WatchedProcess::Running() const {
  if (fd_ < 0) return false;
  // Readable once the process has ended.
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

bool EnumerateSessionProcesses(const platform::Machine& machine, int64_t filter,
                               std::vector<SessionProcess>* out) {
  out->clear();
  if (access("/proc/self", R_OK) != 0) return false;
  if (filter >= 0) {
    const uint32_t id = static_cast<uint32_t>(filter);
    std::vector<pid_t> pids = platform::SessionProcesses(machine, id);
    // The caller is of its session even where its environment is closed to it (a program that
    // keeps a password is undumpable, and its /proc files are root's).
    if (platform::CurrentSessionId() == id &&
        std::find(pids.begin(), pids.end(), getpid()) == pids.end())
      pids.push_back(getpid());
    for (pid_t pid : pids) {
      // A process whose executable cannot be read (it ended meanwhile) is left out.
      if (std::optional<platform::ProcessImage> image = platform::ReadProcessImage(pid)) {
        std::string name = platform::ProgramNameFromPath(image->executable);
        out->push_back({pid, std::move(name), id, std::move(*image)});
      }
    }
    return true;
  }
  for (const platform::perf::ProcessSample& p :
       platform::perf::ReadMachineSample(machine).processes) {
    if (p.pid == getpid()) continue;
    std::optional<uint32_t> session = platform::ProcessIdToSessionId(p.pid);
    if (session) out->push_back({p.pid, p.name, *session, {}});
  }
  return true;
}

}  // namespace kavu::session
