#include "tests/support/process_memory.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kavu::testing {

namespace {

struct Mapping {
  uintptr_t begin;
  uintptr_t end;
};

std::vector<Mapping> ReadableMappings(pid_t pid) {
  std::vector<Mapping> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
    if (perms[0] == 'r' && line.find("[vvar") == std::string::npos) out.push_back({begin, end});
  }
  return out;
}

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> TextsInMemory(pid_t pid,
                                                      const std::vector<std::string>& texts) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> forms;  // (text, one of its forms)
  size_t longest = 0;
  for (const std::string& t : texts) {
    forms.emplace_back(t, t);
    forms.emplace_back(t, Utf16(t));
    longest = std::max(longest, 2 * t.size());
  }
  std::vector<std::string> found;
  std::string buffer;
  constexpr size_t kPiece = 4 << 20;
  bool read_any = false;
  for (const Mapping& m : ReadableMappings(pid)) {
    for (uintptr_t at = m.begin; at < m.end; at += kPiece) {
      // Pieces overlap by the longest form, so that none is cut in two unseen.
      const size_t size = std::min<uintptr_t>(kPiece + longest, m.end - at);
      buffer.resize(size);
      const ssize_t n = pread(fd, buffer.data(), size, static_cast<off_t>(at));
      if (n <= 0) continue;
      read_any = true;
      const std::string_view piece(buffer.data(), static_cast<size_t>(n));
      for (const auto& [text, form] : forms) {
        if (std::find(found.begin(), found.end(), text) == found.end() &&
            piece.find(form) != std::string_view::npos)
          found.push_back(text);
      }
    }
  }
  close(fd);
  if (!read_any) return std::nullopt;
  return found;
}

std::optional<bool> ProcessIsDumpable(pid_t pid) {
  std::vector<Mapping> maps = ReadableMappings(pid);
  if (maps.empty()) return std::nullopt;
  const uintptr_t at = maps.front().begin;
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // Without CAP_SYS_PTRACE in effect, as any process of the same user.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(3);
    data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
    if (syscall(SYS_capset, &header, data) != 0) _exit(3);
    char byte;
    iovec local{&byte, 1};
    iovec remote{reinterpret_cast<void*>(at), 1};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) == 1) _exit(0);
    _exit(errno == EPERM ? 1 : 2);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

std::string ProcessExecutableName(pid_t pid) {
  std::error_code ec;
  std::string name = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec)
                         .filename()
                         .string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

}  // namespace kavu::testing
