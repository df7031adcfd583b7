/*
 * Starts a session, either from a launch file through RunLaunch or from the configuration window
 * through StartInteractive. RunLaunch fills a LaunchEnvironment whose callbacks reach the
 * registry, the farm client, the session queue and message boxes, and lets LoadLaunchFile decide
 * the outcome. It then builds a SessionWindow and runs the event loop until that window ends.
 * StartInteractive builds its settings from the user's choice and disables the configuration
 * window until the session window is destroyed. Both use WindowParts for logging and dialogs, and
 * SetUpControl for the control settings and either a tunnel or a resolved server address.
 */
#include "client/launch/launch_run.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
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

// LaunchEnvironment expects monitor 0 first, so the primary screen is moved to the front; with no
// screens a single 1024x768 monitor stands in.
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
  // This is the union of all screen geometries: two 1920x1080 screens side by side give
  // 0,0,3840,1080.
  for (QScreen* s : QGuiApplication::screens()) g |= s->geometry();
  if (g.isEmpty()) return {0, 0, 1024, 768};
  return {g.x(), g.y(), g.width(), g.height()};
}

void Show(QMessageBox::Icon icon, const std::string& text) {
  // exec is modal, so the caller waits until OK is pressed.
  QMessageBox box(icon, QStringLiteral("Kavu"), QString::fromStdString(text), QMessageBox::Ok);
  box.exec();
}

SessionWindowParts WindowParts(const LaunchRunParts& p, const LaunchSettings& settings) {
  SessionWindowParts parts;
  parts.registry = p.registry;
  parts.settings = settings;
  const ClientLog* client_log = p.log;
  // Only the pointer is captured, so the client log must outlive the window's parts.
  parts.log = [client_log](const std::string& line) { client_log->AddToLog(line); };
  parts.message = [](bool warning, const std::string& text) {
    Show(warning ? QMessageBox::Warning : QMessageBox::Information, text);
  };
  parts.error = [](const std::string& text) { Show(QMessageBox::Critical, text); };
  parts.ask_yes_no = [](const std::string& text) {
    return QMessageBox::question(nullptr, QStringLiteral("Kavu"), QString::fromStdString(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  // Static: it is built on the first call from that call's log file, and every later window shares
  // it, so the pointer stays valid for the program's life.
  static RelayLog relay_log(p.log->file(), std::string(kTavikLogSeparator));
  parts.relay_log = &relay_log;
  return parts;
}

// The control's settings and the tunnel, when the launch needs one. An interactive connection
// brings its own proxy.
void SetUpControl(const LaunchRunParts& p, const SessionCredentials& credentials,
                  const std::optional<HttpProxy>& proxy, SessionWindowParts* parts) {
  const LaunchSettings& settings = parts->settings;
  Account account = GetLogonAccount(*p.registry, *p.machine);
  parts->control_settings =
      ControlSettings(settings, credentials, ReadPluginDlls(*p.registry), Desktop(),
                      p.machine->DataDirectory("tavik") / account.user);
  TunnelSettings tunnel;
  tunnel.target = settings.server_name;
  tunnel.tls_port = settings.tls_port;
  tunnel.ignore_global_registry = settings.ignore_global_registry;
  // The proxy is assigned after the registry is read, so a given proxy is the one kept.
  ReadTunnelRegistry(*p.registry, *p.machine, &tunnel);
  if (proxy) tunnel.proxy = *proxy;
  tunnel.address_rule = platform::AddressRule::ForMachine(*p.machine);
  tunnel.resolver = p.resolver;
  // Either the tunnel is handed to the window, or the server name is resolved into the control
  // settings here; with no resolver, neither happens.
  if (NeedsTunnel(settings, tunnel.proxy)) {
    parts->tunnel = tunnel;
  } else if (p.resolver != nullptr) {
    ResolveServer(*p.resolver, &parts->control_settings);
  }
}

}  // namespace

void StartInteractive(const LaunchRunParts& p, const InteractiveChoice& choice,
                      QWidget* configuration_window) {
  InteractiveLaunch launch =
      LoadInteractiveSettings(choice, Monitors(), Desktop(), p.machine->config().name);
  for (const std::string& notice : launch.notices)
    Show(QMessageBox::Information,
         std::string(notice == "bigscreen" ? kBigScreenNotice : kSingleMonitorNotice));
  SessionWindowParts parts = WindowParts(p, launch.settings);
  SetUpControl(p, launch.credentials, launch.proxy, &parts);
  // A colour depth of 0 keeps the one already in the control settings.
  if (launch.color_depth != 0) parts.control_settings.color_depth = launch.color_depth;
  parts.control_settings.connect_to_server_console = launch.console;
  parts.interactive = true;
  // Ending "at once" leaves the program running: the user is back in the configuration window.
  auto self = std::make_shared<QPointer<SessionWindow>>();
  parts.exit_now = [self](int) {
    // The close is queued so that it runs after the current event. The window is checked again,
    // since it may be gone by then.
    if (*self)
      QMetaObject::invokeMethod(
          self->data(),
          [w = *self] {
            if (w) w->close();
          },
          Qt::QueuedConnection);
  };
  auto* window = new SessionWindow(std::move(parts));
  *self = window;
  // Closing deletes the window, and its destroyed signal enables the configuration window again.
  window->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<QWidget> back(configuration_window);
  QObject::connect(window, &QObject::destroyed, configuration_window, [back] {
    if (back) back->setEnabled(true);
  });
  // Hiding the configuration window would end its modal loop, and with it the program: it
  // waits disabled instead.
  configuration_window->setEnabled(false);
  window->Start();
}

// Returns the event loop's exit code, or 0 when the launch ends at once.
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
  // These lambdas capture p and registry by reference; env is only used inside this call.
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
    // There is no check box here, so false is returned and no notice is ever suppressed.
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
  // This reads settings.server_name when it is called, so it gets whatever LoadLaunchFile has
  // written there by then.
  env.queue_start = [&](const std::string& program, const std::string& directory) {
    SessionQueue(registry, settings.server_name).QueueSessionStart(program, directory);
  };
  LaunchResult result = LoadLaunchFile(env, &settings);
  // kExitNow ends without a window or an event loop.
  if (result == LaunchResult::kExitNow) return 0;

  SessionWindowParts parts = WindowParts(p, settings);
  parts.exit_now = [](int code) { QCoreApplication::exit(code); };
  // The launch ends with its window: a seamless one is a tool window, whose closing is not the
  // application's last window closing.
  parts.on_closed = [] { QCoreApplication::exit(0); };
  if (result == LaunchResult::kConnect) {
    // The cached password is read only if ChooseCredentials calls for it.
    SessionCredentials credentials = ChooseCredentials(settings, env.account, [&] {
      return ReadCachedPassword(registry, *p.machine, env.account).value_or("");
    });
    // A launch file brings no proxy of its own.
    SetUpControl(p, credentials, std::nullopt, &parts);
  }
  SessionWindow window(std::move(parts));
  if (result == LaunchResult::kConnect) {
    window.Start();
  } else {
    // On kEnd the window is still built, so that its timer can show the pending error before the
    // launch ends.
    window.EndAtFirstTick();
  }
  // The loop also ends when the last window closes.
  QObject::connect(qApp, &QApplication::lastWindowClosed, qApp, [] { QCoreApplication::exit(0); });
  return QApplication::exec();
}

}  // namespace kavu::client
