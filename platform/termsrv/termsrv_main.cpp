// kavu-termsrv: the terminal server TermService. Run by the service manager, or in the
// foreground with --run [--address A] [--port N] [--logon-timeout-ms T].
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/process_secrets.h"
#include "platform/base/repeat_limited_log.h"
#include "platform/base/stop_signals.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/service_output.h"
#include "platform/services/service_program.h"
#include "platform/services/service_status.h"
#include "platform/termsrv/desktop_starter.h"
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

struct Program {
  std::unique_ptr<Machine> machine;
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
    KeepOutputBounded(*machine);
    SqliteRegistry registry(*machine);
    TermsrvConfig config = ReadTermsrvConfig(registry);
    if (port != nullptr) config.port = *port;
    if (logon_timeout.count() > 0) config.logon_timeout = logon_timeout;
    logon = std::make_unique<WinlogonLauncher>(*machine, WinlogonProgramPath());
    server =
        std::make_unique<TerminalServer>(*machine, config, *logon, XDisplayDesktops(), WriteLog);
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
};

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
  program.server->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static RepeatLimitedLog log(WriteStamped);
  limited = &log;
  // It holds the passwords of the logons under way.
  std::string error;
  if (!MakeProcessUndumpable(&error)) WriteLog(error);
  if (argc >= 2 && std::strcmp(argv[1], "--run") == 0) return RunInForeground(argc, argv);

  static Program program;
  ServiceDefinition def;
  def.name = kTermServiceName;
  def.display_name = kTermServiceDisplayName;
  def.wait_hint_ms = 10000;
  def.on_start = [] { return program.Start(nullptr, nullptr); };
  def.on_execute = [](ServiceContext& ctx) {
    while (!ctx.WaitForStop(std::chrono::milliseconds(500))) {
    }
  };
  def.on_stop = [] {
    if (program.server) program.server->Stop();
  };
  return RunServiceProgram(argc, argv, def);
}
