// Keeps one processor busy until it has used the given processor time in milliseconds (a
// negative number: for ever), then sleeps until it is stopped.
//   cpuburner MS                  starts at once
//   cpuburner MS --on-signal      waits for SIGUSR1 before it starts
//   cpuburner MS --join ROOT      waits for SIGUSR1, then runs itself again, under the same
//                                 process id, as a process of the machine at ROOT
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t signalled = 0;

void OnSignal(int) { signalled = 1; }

// SIGUSR1 stays blocked outside sigsuspend, so a signal that comes between the check and the
// wait is not lost.
void WaitForSignal() {
  sigset_t usr1, waiting;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &waiting);
  sigdelset(&waiting, SIGUSR1);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGUSR1, &action, nullptr);
  while (!signalled) sigsuspend(&waiting);
  sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
}

long long CpuMillis() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  const long long burn = argc > 1 ? std::atoll(argv[1]) : -1;
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "--on-signal") WaitForSignal();
  if (mode == "--join" && argc > 3) {
    WaitForSignal();
    std::string root = std::string("KAVU_ROOT=") + argv[3];
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "KAVU_ROOT=", 10) != 0) env.push_back(*e);
    }
    env.push_back(root.data());
    env.push_back(nullptr);
    char* args[] = {argv[0], argv[1], nullptr};
    execve("/proc/self/exe", args, env.data());
    return 1;
  }
  const long long start = CpuMillis();
  volatile unsigned long spin = 0;
  while (burn < 0 || CpuMillis() - start < burn) {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
  }
  for (;;) pause();
}
