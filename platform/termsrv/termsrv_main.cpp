// kavu-termsrv: the terminal server TermService. Run by the service manager, or in the
// foreground with --run [--address A] [--port N] [--logon-timeout-ms T] and the deadlines of
// the phases before the logon: [--request-timeout-ms T] [--handshake-timeout-ms T]
// [--client-info-timeout-ms T], and [--stop-limit-ms T], the part of a stop the sessions have to
// log off before what they hold is ended by pid.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/base/child_wait.h"
#include "platform/base/debug_log.h"
#include "platform/base/process_secrets.h"
#include "platform/base/repeat_limited_log.h"
#include "platform/base/stop_signals.h"
#include "platform/eventlog/event_log.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/service_output.h"
#include "platform/services/service_program.h"
#include "platform/services/service_status.h"
#include "platform/termsrv/desktop_starter.h"
#include "platform/termsrv/left_session_notice.h"
#include "platform/termsrv/session_resources.h"
#include "platform/termsrv/terminal_server.h"
#include "platform/termsrv/winlogon_launcher.h"

using namespace kavu::platform;

namespace {

std::mutex log_mutex;
// The service's output file, moved aside when full; null when run by hand.
std::unique_ptr<ServiceOutput> output;
RepeatLimitedLog* limited = nullptr;

void WriteStamped(const std::string& text) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::gmtime(&now));
  const std::string line = std::string(stamp) + " termsrv: " + text + "\n";
  std::lock_guard<std::mutex> lock(log_mutex);
  if (output) {
    output->Write(line);
  } else {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

// One line per event on stderr, which the service manager keeps in the service's output file;
// repeated lines are counted rather than written each.
void WriteLog(const std::string& text) {
  if (limited != nullptr) {
    limited->Line(text);
  } else {
    WriteStamped(text);
  }
}

void KeepOutputBounded(const Machine& machine) {
  if (std::getenv(kServiceEnvironmentName) == nullptr) return;
  SqliteRegistry registry(machine);
  std::optional<uint32_t> max =
      ReadRegDword(registry, Hive::kLocalMachine, kLocalParamsKey, kOutputMaxBytesValue);
  std::lock_guard<std::mutex> lock(log_mutex);
  output =
      std::make_unique<ServiceOutput>(ServiceStatusFile(machine, kTermServiceName).OutputPath(),
                                      max && *max > 0 ? *max : kDefaultOutputMaxBytes);
}

// A host, X server or window manager of a session that ends by a signal is logged, and
// written to the event log as an error.
void LogChildSignals(const Machine& machine) {
  WatchChildSignals([machine](pid_t pid, const std::string& program, int signal) {
    const std::string text = ChildSignalLine(program, pid, signal);
    WriteLog(text);
    EventEntry entry;
    entry.source = kTermServiceName;
    entry.type = EventType::kError;
    entry.strings = {kTermServiceName, text};
    FileEventLog(machine).Write(entry);
  });
}

// Deadlines given on the command line; zero keeps the configured one.
struct Deadlines {
  std::chrono::milliseconds logon{0};
  std::chrono::milliseconds request{0};
  std::chrono::milliseconds handshake{0};
  std::chrono::milliseconds client_info{0};
  std::chrono::milliseconds stop{0};
};

struct Program {
  std::unique_ptr<Machine> machine;
  std::shared_ptr<SessionResources> resources;
  std::unique_ptr<WinlogonLauncher> logon;
  std::unique_ptr<TerminalServer> server;

  bool Start(const std::string* address, const uint16_t* port, const Deadlines& deadlines = {}) {
    std::string error;
    auto m = Machine::FromEnvironment(&error);
    if (!m) {
      WriteLog(error);
      return false;
    }
    machine = std::make_unique<Machine>(*m);
    KeepOutputBounded(*machine);
    LogChildSignals(*machine);
    SqliteRegistry registry(*machine);
    TermsrvConfig config = ReadTermsrvConfig(registry);
    if (port != nullptr) config.port = *port;
    for (auto [given, kept] : {std::pair{deadlines.logon, &config.logon_timeout},
                               std::pair{deadlines.request, &config.request_timeout},
                               std::pair{deadlines.handshake, &config.handshake_timeout},
                               std::pair{deadlines.client_info, &config.client_info_timeout}}) {
      if (given.count() > 0) *kept = given;
    }
    // What a server that died left is ended before a session of ours starts.
    resources = std::make_shared<SessionResources>(*machine);
    resources->EndLeftovers(WriteLog);
    logon = std::make_unique<WinlogonLauncher>(*machine, WinlogonProgramPath(), resources);
    server = std::make_unique<TerminalServer>(*machine, config, *logon, XDisplayDesktops(resources),
                                              WriteLog);
    server->SetLeftSessionNotices(ProgramLeftSessionNotices());
    std::string listen = address != nullptr       ? *address
                         : machine->config().host ? std::string("0.0.0.0")
                                                  : machine->address();
    if (!server->Start(listen, &error)) {
      WriteLog("cannot start: " + error);
      return false;
    }
    WriteLog("listening on " + listen + ":" + std::to_string(server->port()));
    return true;
  }

  // Logs every session off within `limit`; what has not ended by then is ended by pid, waiting
  // up to `kill_wait` for it to go. True when the sessions ended by themselves.
  bool Stop(std::chrono::milliseconds limit, std::chrono::milliseconds kill_wait) {
    if (!server) return true;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([this, done] {
      server->Stop();
      *done = true;
    });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (*done) {
      stopper.join();
      return true;
    }
    stopper.detach();
    WriteLog("the sessions did not log off within " + std::to_string(limit.count() / 1000) +
             " s: their processes are ended");
    StepTimes steps;  // for the developer's trace
    resources->EndLeftovers(WriteLog, kill_wait);
    steps.Mark("what the sessions left");
    DebugLog("termsrv", "stop, forced: " + steps.text());
    return false;
  }
};

// The service's wait hint; the part of it that the sessions have to log off, and what is left
// for ending what they leave and for the exit.
constexpr uint32_t kWaitHintMs = 10000;
constexpr std::chrono::milliseconds kLogoffLimit{7000};
constexpr std::chrono::milliseconds kLeftoversKillWait{2000};
static_assert(kLogoffLimit + kLeftoversKillWait < std::chrono::milliseconds(kWaitHintMs));

int RunInForeground(int argc, char** argv, StopSignals& stop_signals) {
  std::string address;
  uint16_t port = 0;
  bool have_address = false, have_port = false;
  Deadlines deadlines;
  const std::pair<const char*, std::chrono::milliseconds*> deadline_options[] = {
      {"--logon-timeout-ms", &deadlines.logon},
      {"--request-timeout-ms", &deadlines.request},
      {"--handshake-timeout-ms", &deadlines.handshake},
      {"--client-info-timeout-ms", &deadlines.client_info},
      {"--stop-limit-ms", &deadlines.stop},
  };
  for (int i = 2; i + 1 < argc; i += 2) {
    std::chrono::milliseconds* deadline = nullptr;
    for (const auto& [name, value] : deadline_options) {
      if (std::strcmp(argv[i], name) == 0) deadline = value;
    }
    if (std::strcmp(argv[i], "--address") == 0) {
      address = argv[i + 1];
      have_address = true;
    } else if (std::strcmp(argv[i], "--port") == 0) {
      char* end = nullptr;
      unsigned long v = std::strtoul(argv[i + 1], &end, 10);
      if (*end != '\0' || v > 65535) {
        std::fprintf(stderr, "kavu-termsrv: --port needs a port number\n");
        return 2;
      }
      port = static_cast<uint16_t>(v);
      have_port = true;
    } else if (deadline != nullptr) {
      char* end = nullptr;
      long long v = std::strtoll(argv[i + 1], &end, 10);
      if (*end != '\0' || v <= 0) {
        std::fprintf(stderr, "kavu-termsrv: %s needs a positive number\n", argv[i]);
        return 2;
      }
      *deadline = std::chrono::milliseconds(v);
    } else {
      std::fprintf(stderr, "kavu-termsrv: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  Program program;
  if (!program.Start(have_address ? &address : nullptr, have_port ? &port : nullptr, deadlines))
    return 1;
  stop_signals.Wait();
  // A stop that had to end sessions by force leaves a thread that must not hold the exit up.
  const std::chrono::milliseconds limit =
      deadlines.stop.count() > 0 ? deadlines.stop : kLogoffLimit;
  if (!program.Stop(limit, kLeftoversKillWait)) _exit(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // In the foreground too, a log pipe that closes is no reason to end.
  signal(SIGPIPE, SIG_IGN);
  // In the foreground the stop signals are waited for: blocked before the log's thread starts,
  // since a thread that does not block them dies of them, and the whole server with it.
  const bool foreground = argc >= 2 && std::strcmp(argv[1], "--run") == 0;
  std::optional<StopSignals> stop_signals;
  if (foreground) stop_signals.emplace();
  static RepeatLimitedLog log(WriteStamped);
  limited = &log;
  // It holds the passwords of the logons under way.
  std::string error;
  if (!MakeProcessUndumpable(&error)) WriteLog(error);
  // Each connection's thread takes large buffers (the RDP library's compression histories)
  // from an arena of its own. With the allocator's sliding thresholds, once the first such
  // buffer is freed the later ones come from the arenas too, which keep megabytes each after
  // their connections have gone: fixed thresholds map them apart and give them back on free,
  // and few arenas keep little in reserve.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 4);
  if (foreground) return RunInForeground(argc, argv, *stop_signals);

  // Never destroyed: a stop that ended its sessions by force leaves a thread that uses it.
  static Program& program = *new Program();
  static bool forced = false;
  ServiceDefinition def;
  def.name = kTermServiceName;
  def.display_name = kTermServiceDisplayName;
  def.wait_hint_ms = kWaitHintMs;
  def.on_start = [] { return program.Start(nullptr, nullptr); };
  def.on_execute = [](ServiceContext& ctx) {
    while (!ctx.WaitForStop(std::chrono::milliseconds(500))) {
    }
  };
  def.on_stop = [] { forced = !program.Stop(kLogoffLimit, kLeftoversKillWait); };
  const int code = RunServiceProgram(argc, argv, def);
  if (forced) _exit(code);
  return code;
}
