// Keeps one processor busy until it has used the given processor time in milliseconds (none or
// a negative number: for ever), then sleeps until it is stopped. With "--on-signal" after the
// time it waits for SIGUSR1 before it starts, so that a reader can watch it from its start.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t started = 0;

void Start(int) { started = 1; }

long long CpuMillis() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  const long long burn = argc > 1 ? std::atoll(argv[1]) : -1;
  if (argc > 2 && std::strcmp(argv[2], "--on-signal") == 0) {
    struct sigaction action {};
    action.sa_handler = Start;
    sigaction(SIGUSR1, &action, nullptr);
    while (!started) pause();
  }
  const long long start = CpuMillis();
  volatile unsigned long spin = 0;
  while (burn < 0 || CpuMillis() - start < burn) {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
  }
  for (;;) pause();
}
