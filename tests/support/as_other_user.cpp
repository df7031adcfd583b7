#include "tests/support/as_other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_process.h"

namespace kavu::testing {

OtherUserResult RunAsNobody(const std::filesystem::path& root,
                            const std::function<int(std::string* text)>& body) {
  return RunAsUid(kNobodyUid, root, body);
}

OtherUserResult RunAsUid(unsigned uid, const std::filesystem::path& root,
                         const std::function<int(std::string* text)>& body) {
  std::filesystem::permissions(root.parent_path(), std::filesystem::perms::all,
                               std::filesystem::perm_options::add);
  OtherUserResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(255);
    std::string text;
    int code = body(&text);
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return result;
  }
  // The child writes once and ends; its end closes the pipe.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  int status = 0;
  bool ended = WaitUntil(
      [&] {
        char buffer[512];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
          result.text.append(buffer, n);
        return ::waitpid(pid, &status, WNOHANG) == pid;
      },
      std::chrono::seconds(20));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.text.append(buffer, n);
  ::close(fds[0]);
  if (ended && WIFEXITED(status) && WEXITSTATUS(status) != 255)
    result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace kavu::testing
