/*
 * Runs a callback, or a program, in a forked child that has dropped to another uid, gid and group
 * list, and brings back the text it produced and its exit code. Each public entry point builds a
 * Drop and hands RunDropped a body that gets the write end of a pipe. WithText turns a body that
 * fills a string into one that writes that string to the pipe once. The parent drains the pipe
 * while it polls for the child's end, kills the child after 20 s, and then reads whatever is left.
 */
#include "tests/support/as_other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/descriptors.h"
#include "tests/support/child_process.h"

namespace kavu::testing {

namespace {

// The identity a child drops to. An empty `groups` leaves the child with no supplementary groups
// at all.
struct Drop {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Forks a child that takes on `drop` and then runs `body`, which writes its text into the pipe
// it is given; collects that text and the exit code.
OtherUserResult RunDropped(const std::filesystem::path& root, const Drop& drop,
                           const std::function<int(int fd)>& body) {
  // Adds every permission bit to root's parent so that the dropped user can pass through it.
  std::filesystem::permissions(root.parent_path(), std::filesystem::perms::all,
                               std::filesystem::perm_options::add);
  OtherUserResult result;
  int fds[2];
  // On failure the result keeps exit_code -1 and empty text.
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Groups and gid are set before uid, because once the uid is dropped the process may no longer
    // change them. Any failure exits with 255.
    if (::setgroups(drop.groups.size(), drop.groups.data()) != 0 || ::setgid(drop.gid) != 0 ||
        ::setuid(drop.uid) != 0) {
      ::_exit(255);
    }
    ::_exit(body(fds[1]));
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return result;
  }
  // The child writes once and ends; its end closes the pipe.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  int status = 0;
  // Reading inside the poll keeps a child that writes more than the pipe holds from blocking on a
  // full pipe and never ending.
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
  // Collects text written after the last read in the poll, and what a killed child left behind.
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.text.append(buffer, n);
  ::close(fds[0]);
  // 255 is the drop's failure code, so it leaves exit_code at -1, as a kill or a signal does.
  if (ended && WIFEXITED(status) && WEXITSTATUS(status) != 255)
    result.exit_code = WEXITSTATUS(status);
  return result;
}

std::function<int(int)> WithText(const std::function<int(std::string* text)>& body) {
  return [body](int fd) {
    std::string text;
    int code = body(&text);
    (void)!::write(fd, text.data(), text.size());
    return code;
  };
}

}  // namespace

OtherUserResult RunAsNobody(const std::filesystem::path& root,
                            const std::function<int(std::string* text)>& body) {
  return RunDropped(root, {kNobodyUid, kNobodyUid, {kNobodyUid}}, WithText(body));
}

OtherUserResult RunAsUid(unsigned uid, const std::filesystem::path& root,
                         const std::function<int(std::string* text)>& body) {
  return RunDropped(root, {uid, uid, {}}, WithText(body));
}

OtherUserResult RunAsIdentity(const std::filesystem::path& root,
                              const platform::AccountIdentity& identity,
                              const std::function<int(std::string* text)>& body) {
  return RunDropped(root, {identity.uid, identity.gid, identity.groups}, WithText(body));
}

OtherUserResult RunProgramAsIdentity(const std::filesystem::path& root,
                                     const platform::AccountIdentity& identity,
                                     std::vector<std::string> argv, std::vector<std::string> env) {
  // The pointer arrays are built in the parent, before the fork, so the child only calls open,
  // dup2 and execve.
  std::vector<char*> args = platform::ExecPointers(argv);
  std::vector<char*> envp = platform::ExecPointers(env);
  return RunDropped(root, {identity.uid, identity.gid, identity.groups}, [&](int fd) {
    int null = ::open("/dev/null", O_RDONLY);
    // stdin comes from /dev/null, and stdout and stderr both go into the pipe. The dup2 copies do
    // not carry O_CLOEXEC, so they survive execve.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) return 255;
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve returned, that is, when the program could not be run.
    return 127;
  });
}

}  // namespace kavu::testing
