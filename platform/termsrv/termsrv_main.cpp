// kavu-termsrv: the terminal server TermService. Run by the service manager, or in the
// foreground with --run [--address A] [--port N] [--logon-timeout-ms T].
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/stop_signals.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/service_program.h"
#include "platform/termsrv/desktop_starter.h"
#include "platform/termsrv/session_resources.h"
#include "platform/termsrv/terminal_server.h"
#include "platform/termsrv/winlogon_launcher.h"

using namespace kavu::platform;

namespace {

std::mutex log_mutex;

// One line per event on stderr, which the service manager keeps in the service's output file.
void WriteLog(const std::string& text) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::gmtime(&now));
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fprintf(stderr, "%s termsrv: %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

struct Program {
  std::unique_ptr<Machine> machine;
  std::shared_ptr<SessionResources> resources;
  std::unique_ptr<WinlogonLauncher> logon;
  std::unique_ptr<TerminalServer> server;

  bool Start(const std::string* address, const uint16_t* port,
             std::chrono::milliseconds logon_timeout = std::chrono::milliseconds(0)) {
    std::string error;
    auto m = Machine::FromEnvironment(&error);
    if (!m) {
      WriteLog(error);
      return false;
    }
    machine = std::make_unique<Machine>(*m);
    SqliteRegistry registry(*machine);
    TermsrvConfig config = ReadTermsrvConfig(registry);
    if (port != nullptr) config.port = *port;
    if (logon_timeout.count() > 0) config.logon_timeout = logon_timeout;
    // What a server that died left is ended before a session of ours starts.
    resources = std::make_shared<SessionResources>(*machine);
    resources->EndLeftovers(WriteLog);
    logon = std::make_unique<WinlogonLauncher>(*machine, WinlogonProgramPath(), resources);
    server = std::make_unique<TerminalServer>(*machine, config, *logon, XDisplayDesktops(resources),
                                              WriteLog);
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

  // Logs every session off within `limit`; what has not ended by then is ended by pid. True
  // when the sessions ended by themselves.
  bool Stop(std::chrono::milliseconds limit) {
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
    resources->EndLeftovers(WriteLog);
    return false;
  }
};

// The service's wait hint, and the part of it that the sessions have to log off.
constexpr uint32_t kWaitHintMs = 10000;
constexpr std::chrono::milliseconds kLogoffLimit{7000};

int RunInForeground(int argc, char** argv) {
  std::string address;
  uint16_t port = 0;
  bool have_address = false, have_port = false;
  std::chrono::milliseconds logon_timeout(0);
  for (int i = 2; i + 1 < argc; i += 2) {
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
    } else if (std::strcmp(argv[i], "--logon-timeout-ms") == 0) {
      char* end = nullptr;
      long long v = std::strtoll(argv[i + 1], &end, 10);
      if (*end != '\0' || v <= 0) {
        std::fprintf(stderr, "kavu-termsrv: --logon-timeout-ms needs a positive number\n");
        return 2;
      }
      logon_timeout = std::chrono::milliseconds(v);
    } else {
      std::fprintf(stderr, "kavu-termsrv: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  StopSignals stop_signals;
  Program program;
  if (!program.Start(have_address ? &address : nullptr, have_port ? &port : nullptr, logon_timeout))
    return 1;
  stop_signals.Wait();
  // A stop that had to end sessions by force leaves a thread that must not hold the exit up.
  if (!program.Stop(kLogoffLimit)) _exit(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // In the foreground too, a log pipe that closes is no reason to end.
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::strcmp(argv[1], "--run") == 0) return RunInForeground(argc, argv);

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
  def.on_stop = [] { forced = !program.Stop(kLogoffLimit); };
  const int code = RunServiceProgram(argc, argv, def);
  if (forced) _exit(code);
  return code;
}
