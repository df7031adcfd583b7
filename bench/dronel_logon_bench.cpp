// Farm logon checks (DOAPP) against dronel (started as a program on an emulated machine) under
// two floods from 40 addresses: guesses at the password of the user's account, and checks of
// made-up accounts. For each, the time the user takes to log on from an address of their own
// (asking every 15 s) and the checks dronel ran for the flood per minute, counted in its log;
// first without a flood, the baseline of this run. Each phase has a dronel of its own.
//
//   dronel_logon_bench [--seconds N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/dronel_bench_support.h"
#include "platform/accounts/account_store.h"
#include "platform/machine/machine.h"
#include "shared/farm_protocol.h"
#include "shared/mycrypt.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr const char* kAddress = "127.0.0.80";
constexpr const char* kUserFrom = "127.0.0.81";
constexpr uint16_t kPort = kavu::kFarmCommandPort;
constexpr int kFloodAddresses = 40;

std::string FloodAddress(int i) { return "127.0.0." + std::to_string(101 + i); }

// One command line from `from`: the reply up to its NUL, or "" when there is none in time.
std::string Send(const std::string& from, const std::string& line, int timeout_s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, kAddress, &a.sin_addr);
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      char buffer[256];
      for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
        size_t nul = reply.find('\0');
        if (nul != std::string::npos) {
          reply.resize(nul);
          break;
        }
      }
    }
  }
  close(fd);
  return reply;
}

std::string Doapp(const std::string& from, const std::string& plain, int timeout_s) {
  std::string line(kavu::farm::kDoApp);
  line += kavu::Scramble(kavu::kDefaultFarmLogonKey, plain);
  return Send(from, kavu::farm::WorkstationLine(line), timeout_s);
}

// The checks dronel ran, from its log: every answer but the refusals.
long ChecksRun(const fs::path& log) {
  std::ifstream in(log);
  long n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("VERIFY_USER returns") != std::string::npos) ++n;
    if (line.find("VERIFY_USER refused") != std::string::npos) --n;
  }
  return n;
}

struct Phase {
  std::vector<double> logons_ms;  // the user's, each from asking to the "1"
  long user_refused = 0;
  long flood_checks = 0;
  double seconds = 0;
};

// The user logs on every 15 s (the first time after 3 s) while `plain` floods for `seconds`.
Phase Run(const fs::path& log, double seconds, std::function<std::string(int, int)> plain) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  if (plain) {
    for (int a = 0; a < kFloodAddresses; ++a) {
      flood.emplace_back([&, a] {
        for (int n = 0; !stop; ++n) {
          Doapp(FloodAddress(a), plain(a, n), 2);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
  }
  Phase p;
  const long before = ChecksRun(log);
  const Steady::time_point start = Steady::now();
  const Steady::time_point end =
      start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long user_checks = 0;
  while (Steady::now() < end) {
    Steady::time_point asked = Steady::now();
    std::string reply = Doapp(kUserFrom, "alice|TS1|Wonder-1|", 30);
    if (reply == "1") {
      ++user_checks;
      p.logons_ms.push_back(
          std::chrono::duration<double, std::milli>(Steady::now() - asked).count());
    } else {
      ++p.user_refused;
    }
    std::this_thread::sleep_until(asked + std::chrono::seconds(15));
  }
  p.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  p.flood_checks = ChecksRun(log) - before - user_checks;
  stop = true;
  for (std::thread& t : flood) t.join();
  std::sort(p.logons_ms.begin(), p.logons_ms.end());
  return p;
}

void Print(const char* name, const Phase& p) {
  double p50 = p.logons_ms.empty() ? 0 : p.logons_ms[p.logons_ms.size() / 2];
  double max = p.logons_ms.empty() ? 0 : p.logons_ms.back();
  std::printf("%-14s %7zu %8ld %10.0f %10.0f %9ld %12.1f\n", name, p.logons_ms.size(),
              p.user_refused, p50, max, p.flood_checks, p.flood_checks * 60.0 / p.seconds);
}

bool WaitForPort() {
  for (int i = 0; i < 500; ++i) {
    if (!Send(kUserFrom, kavu::farm::WorkstationLine(kavu::farm::SrvLoadRequest()), 1).empty())
      return true;
    usleep(10000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  using kavu::bench::BenchRun;
  BenchRun run;  // stops what it keeps and removes its folder on every way out
  if (!run.ok()) return 1;
  fs::path root = run.folder() / "TS1";
  std::string error;
  if (kavu::bench::CreateServerMachine(root, kAddress, &error).empty())
    return BenchRun::Fail(error);
  auto machine = kavu::platform::Machine::Open(root, &error);
  if (!machine) return BenchRun::Fail(error);
  // The account with the iterations a real one has: the user's check costs what it costs.
  if (!kavu::platform::AccountStore(*machine).AddUser("alice", "Wonder-1", &error)) {
    return BenchRun::Fail(error);
  }
  const fs::path log = machine->VelmgateDirectory() / "DRONEL.LOG";
  std::ofstream(log).close();

  std::printf(
      "The user logs on from %s every 15 s; a flood is %d addresses (%s..%s) each asking again\n"
      "50 ms after its answer (or after 2 s without one), for %.0f s. Figures are noisy on a\n"
      "shared machine.\n",
      kUserFrom, kFloodAddresses, FloodAddress(0).c_str(),
      FloodAddress(kFloodAddresses - 1).c_str(), seconds);
  std::printf("%-14s %7s %8s %10s %10s %9s %12s\n", "phase", "logons", "refused", "p50 ms",
              "max ms", "flood", "flood/min");
  // Each phase with a dronel of its own, so that no phase inherits the failures of another.
  struct {
    const char* name;
    double seconds;
    std::function<std::string(int, int)> plain;
  } phases[] = {
      {"no flood", seconds / 2, nullptr},
      {"account flood", seconds,
       [](int a, int n) {
         return "alice|TS1|guess-" + std::to_string(a) + "-" + std::to_string(n) + "|";
       }},
      {"made-up flood", seconds,
       [](int a, int n) {
         return "nobody" + std::to_string(a) + "x" + std::to_string(n) + "|TS1|guess|";
       }},
  };
  for (const auto& phase : phases) {
    pid_t dronel = run.Keep(kavu::bench::StartDronel(root, {}));
    if (dronel < 0) return BenchRun::Fail("cannot start dronel");
    if (!WaitForPort()) return BenchRun::Fail("dronel did not start");
    Print(phase.name, Run(log, phase.seconds, phase.plain));
    run.Stop(dronel);
  }
  std::printf("flood: checks dronel ran for the flood (from its log), not answers\n");
  return 0;
}
