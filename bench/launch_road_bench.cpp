// The time from Connect to the first correct pixels of a session's program, for the client's
// RDP control straight to kavu-termsrv and through the client's TLS tunnel and Wendra, beside
// xfreerdp logging on to the same server with the same program as a full desktop (its screen,
// an Xvfb of its own, is watched for the program's colour). Each round logs on afresh: the
// session is logged off between rounds. The machine is shared with other work: the figures
// are noisy; p50 of the rounds is the figure.
//
//   launch_road_bench [rounds]
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "client/launch/launch_file.h"
#include "client/launch/relay_tunnel.h"
#include "platform/accounts/account_store.h"
#include "platform/desktop/child_process.h"
#include "platform/desktop/x_capture.h"
#include "platform/desktop/x_display.h"
#include "platform/rdp/rdp_control.h"
#include "platform/rdp/tests/pump_until.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "relay/relay_settings.h"
#include "shared/db_file_container.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/temp_machine.h"

using namespace kavu;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kX = 120, kY = 80, kW = 200, kH = 150;

bool Orange(uint32_t rgb) {
  int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return r > 230 && g > 100 && g < 156 && b < 30;
}

bool Listens(const std::string& address, uint16_t port) {
  return testing::WaitUntil(
      [&] {
        return testing::RunProgram({"/usr/bin/bash", "-c",
                                    "exec 3<>/dev/tcp/" + address + "/" + std::to_string(port)},
                                   {}, 2s)
                   .exit_code == 0;
      },
      20s);
}

// Logs every session of the machine off by ending its program (by pid), which the terminal
// server takes as the end of the session.
void LogOffAll(const platform::Machine& machine) {
  platform::SessionTable table(machine);
  const std::filesystem::path exe = testing::ProgramPath("kavu-test-color-window");
  for (const platform::SessionInfo& s : table.List()) {
    for (pid_t pid : platform::SessionProcesses(machine, s.id)) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe)
        kill(pid, SIGTERM);
    }
  }
  testing::WaitUntil([&] { return table.List().empty(); }, 20s);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* road, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-44s no successful round\n", road);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s p50 %7.0f ms   min %7.0f   max %7.0f   (%zu rounds)\n", road,
              ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  testing::TempDir dir;
  platform::MachineConfig config;
  config.name = "TS1";
  config.address = "127.201." + std::to_string(getpid() % 250) + ".1";
  platform::Machine machine = testing::MachineIn(dir, config);
  testing::MachineReaper reaper(machine);
  platform::AccountStore(machine, 1000).AddUser("alice", "secret");
  const std::string program = testing::ProgramPath("kavu-test-color-window").string() + " " +
                              std::to_string(kX) + " " + std::to_string(kY) + " " +
                              std::to_string(kW) + " " + std::to_string(kH) + " FF8000";
  const std::vector<std::string> env = {machine.RootEnvironmentEntry()};

  // Wendra beside the terminal server, as its service.
  const uint16_t tls_port = 13389;
  {
    platform::SqliteRegistry registry(machine);
    platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                             relay::kPortValue, std::to_string(tls_port));
    CreateContainer(machine.StorePath().string());
  }
  testing::ChildProcess termsrv({testing::ProgramPath("kavu-termsrv").string(), "--run"}, env);
  testing::RunProgram({testing::ProgramPath("wendra").string(), "/INSTALL"}, env);
  testing::RunProgram({testing::ProgramPath("kavu-sc").string(), "start", "KAVUTRANSEC", "--wait"},
                      env);
  if (!Listens(config.address, 3389) || !Listens(config.address, tls_port)) {
    std::fprintf(stderr, "the servers did not come up\n");
    return 1;
  }

  auto control_round = [&](bool tunnel) -> double {
    testing::FakeResolver resolver;
    resolver.Add("TS1", config.address);
    RelayLog log(dir.path() / "tavik.txt", " >  ");
    client::TunnelShared shared;
    client::TunnelSettings ts;
    ts.address_rule = platform::AddressRule("127.201." + std::to_string(getpid() % 250) + ".9");
    ts.resolver = &resolver;
    ts.target = "TS1";
    ts.tls_port = tls_port;
    ts.ignore_global_registry = true;
    client::TTCPRDPDaemon daemon(ts, shared, log);
    platform::IRdpControl control;
    platform::RdpSettings& s = control.settings();
    s.server = tunnel ? "TS1" : config.address;
    s.user_name = "alice";
    s.clear_text_password = "secret";
    s.start_program = program;
    s.desktop_width = 1024;
    s.desktop_height = 768;
    s.certificate_store = dir.path() / "certs";
    bool ended = false;
    control.on_disconnected = [&](int) { ended = true; };
    const Clock::time_point start = Clock::now();
    if (tunnel) {
      if (!client::StartRelayTunnel(daemon, shared, &s)) return -1;
      daemon.ExpectConnection();
    }
    control.Connect();
    bool seen = testing::PumpUntil(
        [&] {
          const QImage& p = control.picture();
          return ended || (!p.isNull() && Orange(p.pixel(kX + kW / 2, kY + kH / 2)));
        },
        60s);
    double ms = seen && !ended ? Ms(Clock::now() - start) : -1;
    control.Disconnect();
    testing::PumpUntil([&] { return ended; }, 20s);
    return ms;
  };

  auto xfreerdp_round = [&]() -> double {
    platform::DisplayOptions options;
    options.window_manager = false;
    std::string error;
    std::unique_ptr<platform::XDisplay> display = platform::XDisplay::Start(options, &error);
    if (!display) return -1;
    testing::TempDir home;
    std::unique_ptr<platform::XCapture> capture = platform::XCapture::Open(display->name(), &error);
    if (!capture) return -1;
    const Clock::time_point start = Clock::now();
    testing::ChildProcess xfreerdp(
        {"/usr/bin/xfreerdp", "/v:" + config.address, "/u:alice", "/p:secret", "/shell:" + program,
         "/cert:ignore", "/size:1024x768"},
        {"DISPLAY=" + display->name(), "HOME=" + home.path().string()});
    std::vector<platform::CaptureRect> changed;
    bool seen = testing::WaitUntil(
        [&] {
          if (!capture->Grab(&changed, &error)) return false;
          const uint8_t* p =
              capture->pixels() +
              (static_cast<size_t>(kY + kH / 2) * capture->width() + kX + kW / 2) * 4;
          return Orange(uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
        },
        60s);
    return seen ? Ms(Clock::now() - start) : -1;
  };

  // The program: `tavik RDP launch-file` (a fixed 1024x768 window at 0,0 with the file's hidden
  // credentials) on a workstation of its own with its own Xvfb, to the pixel on that screen.
  platform::MachineConfig ws_config;
  ws_config.name = "WS1";
  ws_config.address = "127.201." + std::to_string(getpid() % 250) + ".8";
  platform::Machine workstation = testing::MachineIn(dir, ws_config);
  auto hide = [](std::string_view text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : text) {
      uint8_t b = c ^ client::kDefaultHiddenLineMask;
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    return hex;
  };
  auto tavik_round = [&]() -> double {
    platform::DisplayOptions options;
    options.window_manager = false;
    options.width = 1280;
    options.height = 1024;
    std::string error;
    std::unique_ptr<platform::XDisplay> display = platform::XDisplay::Start(options, &error);
    if (!display) return -1;
    testing::TempDir home;
    std::unique_ptr<platform::XCapture> capture = platform::XCapture::Open(display->name(), &error);
    if (!capture) return -1;
    // The file is deleted once its hidden lines are read: a new one each round.
    std::filesystem::path file = home.path() / "Paint.tavik";
    std::ofstream(file) << config.address << "\r\n"
                        << program << "\r\n/tmp\r\n0\r\n0\r\n0\r\n1024\r\n768\r\n"
                        << hide("alice\\TS1") << "\r\n"
                        << hide("secret") << "\r\n";
    const Clock::time_point start = Clock::now();
    testing::ChildProcess tavik({testing::ProgramPath("tavik").string(), "RDP", file.string()},
                                {workstation.RootEnvironmentEntry(), "DISPLAY=" + display->name(),
                                 "QT_QPA_PLATFORM=xcb", "HOME=" + home.path().string()});
    std::vector<platform::CaptureRect> changed;
    bool seen = testing::WaitUntil(
        [&] {
          if (!capture->Grab(&changed, &error)) return false;
          const uint8_t* p =
              capture->pixels() +
              (static_cast<size_t>(kY + kH / 2) * capture->width() + kX + kW / 2) * 4;
          return Orange(uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
        },
        60s);
    return seen ? Ms(Clock::now() - start) : -1;
  };

  std::vector<double> direct, tunnelled, baseline, program_road;
  for (int i = 0; i < rounds; ++i) {
    if (double ms = control_round(false); ms >= 0) direct.push_back(ms);
    LogOffAll(machine);
    if (double ms = control_round(true); ms >= 0) tunnelled.push_back(ms);
    LogOffAll(machine);
    if (double ms = tavik_round(); ms >= 0) program_road.push_back(ms);
    LogOffAll(machine);
    if (!platform::FindProgram("xfreerdp").empty()) {
      if (double ms = xfreerdp_round(); ms >= 0) baseline.push_back(ms);
      LogOffAll(machine);
    }
  }
  std::printf("Connect to the program's first correct pixel, fresh logon each round, 1024x768\n");
  Report("RDP control, direct", direct);
  Report("RDP control, TLS tunnel + Wendra", tunnelled);
  Report("tavik RDP launch-file, fixed window", program_road);
  Report("baseline: xfreerdp full desktop, direct", baseline);
  testing::RunProgram({testing::ProgramPath("kavu-sc").string(), "stop", "KAVUTRANSEC", "--wait"},
                      env);
  return 0;
}
