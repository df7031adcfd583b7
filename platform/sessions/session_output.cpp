#include "platform/sessions/session_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/descriptors.h"
#include "platform/services/detached_process.h"
#include "platform/sessions/session_processes.h"

namespace kavu::platform {

namespace fs = std::filesystem;

fs::path SessionOutputFile(const Machine& machine, uint32_t id) {
  const std::string n = std::to_string(id);
  return machine.DataDirectory("sessions") / ("output-" + n) / ("session-" + n + ".out");
}

void CopyBoundedOutput(int in, const fs::path& file, uint64_t limit) {
  // Not blocking on a FIFO put in its place; then only a plain file of our own is written.
  int out =
      open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  struct stat st {};
  if (out >= 0 && (fstat(out, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
                   fchmod(out, 0600) != 0 || fcntl(out, F_SETFL, O_APPEND) != 0)) {
    close(out);
    out = -1;
  }
  const uint64_t cut_size = sizeof kSessionOutputCut - 1;
  const uint64_t data_limit = limit > cut_size ? limit - cut_size : 0;
  bool cut = out < 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (cut) continue;
    if (fstat(out, &st) != 0) {
      cut = true;
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t room = size < data_limit ? data_limit - size : 0;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(room, static_cast<uint64_t>(n)));
    if (take > 0 && !WriteFully(out, buffer, take)) cut = true;
    if (take < static_cast<size_t>(n)) {
      if (!cut) WriteFully(out, kSessionOutputCut, cut_size);
      cut = true;
    }
  }
  if (out >= 0) close(out);
}

std::optional<SessionOutput> SessionOutput::Start(const Machine& machine, uint32_t id,
                                                  const AccountIdentity& identity,
                                                  pid_t process_group, std::string* error) {
  const fs::path file = SessionOutputFile(machine, id);
  // The folder is the user's alone, made or taken over as the profile folder is.
  AccountIdentity owner = identity;
  owner.profile = file.parent_path();
  if (!MakeProfileFolder(owner, error)) return std::nullopt;
  std::error_code ec;
  const fs::path program =
      fs::read_symlink("/proc/self/exe", ec).parent_path() / "kavu-session-output";
  if (access(program.c_str(), X_OK) != 0) {
    *error = "no " + program.string();
    return std::nullopt;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("no pipe for the output: ") + std::strerror(errno);
    return std::nullopt;
  }
  DetachedLaunch copier;
  copier.argv = {program.string(), file.string(), std::to_string(kSessionOutputLimit)};
  // Not marked with the session: it is no program of the user's that keeps the session (its
  // end finds it in the host's group and below the host).
  copier.env = {machine.RootEnvironmentEntry()};
  copier.cwd = "/";
  copier.pass_fd = fds[0];
  copier.process_group = process_group;
  copier.identity = ProcessIdentityOf(identity);
  const pid_t pid = SpawnDetached(copier, error);
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    return std::nullopt;
  }
  return SessionOutput(fds[1]);
}

SessionOutput::~SessionOutput() {
  if (fd_ >= 0) close(fd_);
}

void RemoveSessionOutput(const Machine& machine, uint32_t id) {
  const fs::path file = SessionOutputFile(machine, id);
  std::error_code ec;
  fs::remove(file, ec);
  // What else its user put there goes with it.
  if (rmdir(file.parent_path().c_str()) != 0 && errno != ENOENT)
    fs::remove_all(file.parent_path(), ec);
}

}  // namespace kavu::platform
