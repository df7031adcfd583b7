// Keeps one processor busy until it has used the given processor time in milliseconds (none:
// for ever), then sleeps until it is stopped.
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

long long CpuMillis() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  const long long burn = argc > 1 ? std::atoll(argv[1]) : -1;
  volatile unsigned long spin = 0;
  while (burn < 0 || CpuMillis() < burn) {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
  }
  for (;;) pause();
}
