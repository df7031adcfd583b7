// Session ends of every kind on a real kavu-termsrv whose sessions log on through the logon
// library (its reporting thread, Quellan) with RDP test clients on the seamless channel: N of
// each kind, and the processes of the machine that ended by a signal on the way, as their
// output (the hosts write into the server's) and the kernel's log show them.
//
//   session_ends_bench [ends of each kind (20)]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/farm/session_ends.h"

using namespace kavu;
using testing::SessionEnd;

namespace {

struct Tally {
  int done = 0;
  int failed = 0;
  size_t crashes = 0;
  std::string first_failure;
};

Tally RunKind(testing::SessionEnds& sessions, SessionEnd end, int n) {
  Tally t;
  const size_t before = sessions.Crashes().size();
  for (int i = 0; i < n; ++i) {
    const std::string failure = sessions.Run(end);
    if (failure.empty()) {
      ++t.done;
      continue;
    }
    ++t.failed;
    if (t.first_failure.empty()) t.first_failure = failure;
    // What a failed end left goes before the next one.
    sessions.StopServer();
  }
  t.crashes = sessions.Crashes().size() - before;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  setenv("WLOG_LEVEL", "ERROR", 0);  // the RDP library's notes would fill the report
  struct Row {
    SessionEnd end;
    Tally tally;
  };
  std::vector<Row> rows;
  std::vector<std::string> lines;
  bool kernel_log_read = false;
  int hosts = 0;
  for (const bool xp : {false, true}) {
    testing::SessionEnds sessions(xp);
    const std::vector<SessionEnd> ends =
        xp ? std::vector{SessionEnd::kXpProgramEnds}
           : std::vector{SessionEnd::kProgramEnds, SessionEnd::kClientLogsOff,
                         SessionEnd::kTakeover, SessionEnd::kReconnectAtAnotherSize,
                         SessionEnd::kServiceStop};
    for (SessionEnd end : ends) {
      rows.push_back({end, RunKind(sessions, end, n)});
      std::fprintf(stderr, "%s: %d ended, %d failed, %zu crash lines\n", SessionEndName(end),
                   rows.back().tally.done, rows.back().tally.failed, rows.back().tally.crashes);
    }
    sessions.StopServer();
    for (const std::string& line : sessions.Crashes(&kernel_log_read)) lines.push_back(line);
    hosts += sessions.Seen()["kavu-winlogon"];
  }
  std::printf("%d session ends of each kind; kernel's log %s\n", n,
              kernel_log_read ? "read" : "not readable (output only)");
  size_t crashes = 0;
  for (const Row& r : rows) {
    std::printf(
        "  %-32s %4d ended  %3d failed  %3zu crash lines%s%s\n", SessionEndName(r.end),
        r.tally.done, r.tally.failed, r.tally.crashes,
        r.tally.first_failure.empty() ? "" : "  first failure: ", r.tally.first_failure.c_str());
    crashes += r.tally.crashes;
  }
  std::printf("  Winlogon hosts seen: %d; crash lines in all: %zu\n", hosts, crashes);
  for (size_t i = 0; i < lines.size() && i < 20; ++i) std::printf("    %s\n", lines[i].c_str());
  return crashes == 0 ? 0 : 1;
}
