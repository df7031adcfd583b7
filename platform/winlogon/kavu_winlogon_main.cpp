// kavu-winlogon: the Winlogon of one session, started by the terminal server on the session's
// Winlogon desktop: --session N --winlogon-display :A --socket-fd F. The Default desktop's
// display comes with the terminal server's reply to the logon.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/process_secrets.h"
#include "platform/sessions/session_processes.h"
#include "platform/winlogon/qt_winlogon_ui.h"
#include "platform/winlogon/winlogon_host.h"

using namespace kavu::platform;

namespace {

int terminal_server_fd = -1;
std::optional<Machine> own_machine;
uint32_t own_session = 0;

// The terminal server is gone (the signal is the one it leaves us when it dies): the pair's
// reader sees its end, as when the pair closes.
void OnTerminate(int) { shutdown(terminal_server_fd, SHUT_RDWR); }

// However the host ends, normally or when a desktop it shows dies under it, its session's
// programs go with it: the host's process group, which they join, and every process marked
// with the session.
void EndOwnSession() {
  if (own_machine) EndSessionProcesses(*own_machine, own_session, getpgrp());
}

}  // namespace

int main(int argc, char** argv) {
  // It holds the session's password until the logon library has it.
  std::string error;
  if (!MakeProcessUndumpable(&error)) std::fprintf(stderr, "kavu-winlogon: %s\n", error.c_str());
  WinlogonHostOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--session") {
      options.session_id = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (flag == "--winlogon-display") {
      options.winlogon_display = argv[i + 1];
    } else if (flag == "--socket-fd") {
      options.socket_fd = std::atoi(argv[i + 1]);
    }
  }
  if (options.session_id == 0 || options.socket_fd < 0) {
    std::fprintf(stderr, "usage: kavu-winlogon --session N --winlogon-display :A --socket-fd F\n");
    return 2;
  }
  // Programs the logon library starts must not hold the terminal server's pair open.
  fcntl(options.socket_fd, F_SETFD, FD_CLOEXEC);
  // A write to a terminal server that is gone fails instead of ending the host.
  signal(SIGPIPE, SIG_IGN);
  std::optional<Machine> machine = Machine::FromEnvironment(&error);
  if (!machine) {
    std::fprintf(stderr, "kavu-winlogon: %s\n", error.c_str());
    return 1;
  }
  own_machine = machine;
  own_session = options.session_id;
  std::atexit(EndOwnSession);
  terminal_server_fd = options.socket_fd;
  struct sigaction terminate {};
  terminate.sa_handler = OnTerminate;
  sigemptyset(&terminate.sa_mask);
  sigaction(SIGTERM, &terminate, nullptr);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QtWinlogonUi ui;
  WinlogonHost host(*machine, options, ui);
  std::thread reader([&] { host.ReadTerminalServer(); });
  bool usable = false;
  std::thread worker([&] { usable = host.Run(); });
  app.exec();
  worker.join();
  // The terminal server closes its end once it has seen the log-off.
  shutdown(options.socket_fd, SHUT_RDWR);
  reader.join();
  // The log-off is recorded. The logon library's threads (its window reporter) run for the
  // life of the process: the host ends without running the destructors of what they still use.
  EndOwnSession();
  std::fflush(nullptr);
  _exit(usable ? 0 : 1);
}
