// kavu-session-output FILE LIMIT: what the programs of a session print, read from descriptor 3,
// appended to FILE (made 0600, never through a link) as long as the file stays within LIMIT
// bytes; past it one line says so and the rest is read and dropped, so that a program never
// blocks on its output. Started by the session's Winlogon host as the session's user; ends
// when the last writer has gone, and at once on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sessions/session_output.h"

namespace {

void OnTerminate(int) { _exit(0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kavu-session-output FILE LIMIT\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long long limit = std::strtoull(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0') {
    std::fprintf(stderr, "kavu-session-output: no limit in %s\n", argv[2]);
    return 2;
  }
  struct sigaction terminate {};
  terminate.sa_handler = OnTerminate;
  sigemptyset(&terminate.sa_mask);
  sigaction(SIGTERM, &terminate, nullptr);
  kavu::platform::CopyBoundedOutput(3, argv[1], limit);
  return 0;
}
