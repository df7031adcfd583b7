#include "client/launch/launch_run.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <cstdlib>

#include "client/client_settings.h"
#include "client/credential_cache.h"
#include "client/launch/control_setup.h"
#include "client/launch/launch_file.h"
#include "client/launch/session_window.h"
#include "client/logon_account.h"
#include "client/server_list.h"
#include "platform/net/machine_address.h"
#include "shared/peer_command_client.h"

namespace kavu::client {
namespace {

std::vector<WindowBounds> Monitors() {
  std::vector<WindowBounds> monitors;
  QList<QScreen*> screens = QGuiApplication::screens();
  // Monitor 0 is the primary one.
  if (QScreen* primary = QGuiApplication::primaryScreen())
    screens.removeAll(primary), screens.prepend(primary);
  for (QScreen* s : screens) {
    QRect g = s->geometry();
    monitors.push_back({g.x(), g.y(), g.width(), g.height()});
  }
  if (monitors.empty()) monitors.push_back({0, 0, 1024, 768});
  return monitors;
}

WindowBounds Desktop() {
  QRect g;
  for (QScreen* s : QGuiApplication::screens()) g |= s->geometry();
  if (g.isEmpty()) return {0, 0, 1024, 768};
  return {g.x(), g.y(), g.width(), g.height()};
}

void Show(QMessageBox::Icon icon, const std::string& text) {
  QMessageBox box(icon, QStringLiteral("Kavu"), QString::fromStdString(text), QMessageBox::Ok);
  box.exec();
}

}  // namespace

int RunLaunch(const LaunchRunParts& p) {
  platform::Registry& registry = *p.registry;
  auto log = [&](const std::string& line) { p.log->AddToLog(line); };
  LaunchEnvironment env;
  env.launch_file = p.launch_file;
  env.document = p.document;
  env.hidden_mask = ReadHiddenLineMask(registry);
  env.client_relay_address = ReadClientParam(registry, "SSLRelayAddress");
  env.client_relay_port = ReadClientParam(registry, "SSLPort");
  env.account = GetLogonAccount(registry, *p.machine);
  env.server_list = Build_server_list(registry);
  env.farm_command = [&](const std::string& server, const std::string& command) {
    return p.farm->SendFarmCommand(server, kFarmCommandPort, command);
  };
  env.set_relay = [&](const std::string& a, const std::string& port) { p.farm->SetRelay(a, port); };
  env.session_exists = [&](const std::string& server) {
    return SessionQueue(registry, server).SessionExists();
  };
  std::string queued_server;
  env.monitors = Monitors();
  env.should_ask = [&](const std::string&) { return true; };
  env.notice = [](std::string_view text) {
    Show(QMessageBox::Information, std::string(text));
    return false;
  };
  env.ask_yes_no = [](std::string_view question) {
    return QMessageBox::question(nullptr, QStringLiteral("Kavu"),
                                 QString::fromUtf8(question.data(), question.size())) ==
           QMessageBox::Yes;
  };
  env.error_dialog = [](std::string_view text) { Show(QMessageBox::Critical, std::string(text)); };
  env.warning_dialog = [](std::string_view text) { Show(QMessageBox::Warning, std::string(text)); };

  LaunchSettings settings;
  env.queue_start = [&](const std::string& program, const std::string& directory) {
    SessionQueue(registry, settings.server_name).QueueSessionStart(program, directory);
  };
  LaunchResult result = LoadLaunchFile(env, &settings);
  if (result == LaunchResult::kExitNow) return 0;

  WindowBounds desktop = Desktop();
  SessionWindowParts parts;
  parts.registry = &registry;
  parts.settings = settings;
  parts.log = log;
  parts.message = [](bool warning, const std::string& text) {
    Show(warning ? QMessageBox::Warning : QMessageBox::Information, text);
  };
  parts.error = [](const std::string& text) { Show(QMessageBox::Critical, text); };
  parts.ask_yes_no = [](const std::string& text) {
    return QMessageBox::question(nullptr, QStringLiteral("Kavu"), QString::fromStdString(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  parts.exit_now = [](int code) { QCoreApplication::exit(code); };
  static RelayLog relay_log(p.log->file(), std::string(kTavikLogSeparator));
  parts.relay_log = &relay_log;
  if (result == LaunchResult::kConnect) {
    SessionCredentials credentials = ChooseCredentials(settings, env.account, [&] {
      return ReadCachedPassword(registry, *p.machine, env.account).value_or("");
    });
    parts.control_settings =
        ControlSettings(settings, credentials, ReadPluginDlls(registry), desktop,
                        p.machine->DataDirectory("tavik") / env.account.user);
    TunnelSettings tunnel;
    tunnel.target = settings.server_name;
    tunnel.tls_port = settings.tls_port;
    tunnel.ignore_global_registry = settings.ignore_global_registry;
    ReadTunnelRegistry(registry, &tunnel);
    tunnel.address_rule = platform::AddressRule::ForMachine(*p.machine);
    tunnel.resolver = p.resolver;
    if (NeedsTunnel(settings, tunnel.proxy)) parts.tunnel = tunnel;
  }
  SessionWindow window(std::move(parts));
  if (result == LaunchResult::kConnect) {
    window.Start();
  } else {
    window.EndAtFirstTick();
  }
  QObject::connect(qApp, &QApplication::lastWindowClosed, qApp, [] { QCoreApplication::exit(0); });
  return QApplication::exec();
}

}  // namespace kavu::client
