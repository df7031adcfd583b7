// Tavik, the seamless client: the configuration window, the application folder, the launch
// file type and the find-host window, chosen by the command line.
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "client/client_settings.h"
#include "client/configuration_window.h"
#include "client/farm_command_client.h"
#include "client/farm_logon_dialog.h"
#include "client/find_host_window.h"
#include "client/launch/icon_image.h"
#include "client/launch/launch_run.h"
#include "client/logon_account.h"
#include "client/make_folder_window.h"
#include "client/program_entry.h"
#include "platform/base/process_secrets.h"
#include "platform/net/hosts_resolver.h"
#include "platform/protect/data_protection.h"
#include "platform/protect/protected_value.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/shell/shell.h"

namespace {

using namespace kavu;
namespace fs = std::filesystem;

// A window system to show a message on: a display, or a platform named outright.
bool HaveWindowSystem() {
  // Any one of the three variables counts, even when empty.
  return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr ||
         std::getenv("QT_QPA_PLATFORM") != nullptr;
}

struct Client {
  platform::Machine machine;
  platform::SqliteRegistry registry;
  client::ClientLog log;
  platform::HostsResolver resolver;
  client::FarmCommandClient farm;
  platform::UserShell shell;
  fs::path program;

  // Members initialise in declaration order: machine is set before registry, resolver and shell
  // use it, and registry is ready before Settings() reads it for farm. The secret callback
  // captures this and reads the secret afresh each time it runs.
  Client(platform::Machine m, fs::path program_path)
      : machine(std::move(m)),
        registry(machine),
        log(program_path.parent_path()),
        resolver(machine.HostsFile()),
        farm(
            resolver, log, [this] { return Secret(); }, Settings()),
        shell(machine),
        program(std::move(program_path)) {}

  std::string Secret() {
    std::string secret;
    // secret starts empty, so a read that sets nothing yields an empty secret.
    platform::ReadProtectedClientValue(registry, machine, platform::kSharedValue, &secret);
    return secret;
  }

  client::FarmClientSettings Settings() {
    client::FarmClientSettings s = client::ReadFarmClientSettings(registry);
    // An emulated workstation speaks from its own address.
    if (!machine.config().host) s.local_address = machine.address();
    return s;
  }
};

int Run(int argc, char** argv) {
  // It holds the user's passwords: of the farm's logon and of its connections.
  kavu::platform::MakeProcessUndumpable();
  // The program's name is dropped, as ChooseEntry expects.
  std::vector<std::string> args(argv + 1, argv + argc);
  client::Entry entry = client::ChooseEntry(args);
  // Unknown arguments end here, before any machine or registry is opened.
  if (entry.mode == client::EntryMode::kEnd) return 0;

  std::string error;
  std::optional<platform::Machine> machine = platform::Machine::FromEnvironment(&error);
  if (!machine) {
    std::cerr << "tavik: no machine: " << error << "\n";
    return 1;
  }
  // /proc/self/exe gives the running binary's path, whose directory holds the log and which the
  // registered commands name.
  Client c(std::move(*machine), fs::read_symlink("/proc/self/exe"));
  // Runs before any mode uses the farm client; only the folder modes get a relay here.
  client::SetUpFarmRelay(entry.mode, c.farm, c.registry);

  if (entry.mode == client::EntryMode::kAssociate) {
    client::RegisterFileType(c.registry, c.machine, c.program, c.log);
    return 0;
  }
  if (entry.mode == client::EntryMode::kMakeFolderSilent) {
    // Created on the first message only, so a silent build with nothing to say never starts Qt.
    std::unique_ptr<QApplication> app;
    auto notify = [&](client::MessageKind, std::string_view text) {
      // The one message of the silent build; without a window system it goes to stderr.
      if (!HaveWindowSystem()) {
        std::cerr << "tavik: " << text << "\n";
        return;
      }
      if (!app) app = std::make_unique<QApplication>(argc, argv);
      client::ShowMessageBox(nullptr, client::MessageKind::kError,
                             QString::fromUtf8(text.data(), text.size()));
    };
    auto outcome = client::RunSilentFolderBuild(c.farm, c.registry, c.machine, c.log, c.shell,
                                                c.program, notify, client::WritePngCopy);
    // Only a refused shared key fails the process; a nullopt outcome (no account) and every other
    // outcome exit 0.
    return outcome == client::FolderOutcome::kSharedKeyRefused ? 1 : 0;
  }
  // Every mode below shows windows, so the application must exist first.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tavik"));
  if (!entry.title.empty())
    QApplication::setApplicationDisplayName(QString::fromStdString(entry.title));
  std::string user = platform::CallingUserName();

  switch (entry.mode) {
    case client::EntryMode::kSession: {
      client::LaunchRunParts parts;
      parts.registry = &c.registry;
      parts.machine = &c.machine;
      parts.farm = &c.farm;
      parts.resolver = &c.resolver;
      parts.log = &c.log;
      parts.launch_file = entry.launch_file;
      parts.document = entry.document;
      return client::RunLaunch(parts);
    }
    case client::EntryMode::kConfiguration: {
      client::ConfigurationParts parts;
      parts.registry = &c.registry;
      parts.machine = &c.machine;
      parts.log = &c.log;
      parts.admin_tabs = entry.admin_tabs;
      parts.administrator = client::IsAdministrator(c.machine, user);
      parts.help = [] {
        std::string ignored;
        platform::OpenWithArguments({"kavuchlp"}, &ignored);
      };
      // A launch without launch file or document; StartInteractive gets the user's choice from the
      // configuration window instead.
      client::LaunchRunParts launch;
      launch.registry = &c.registry;
      launch.machine = &c.machine;
      launch.farm = &c.farm;
      launch.resolver = &c.resolver;
      launch.log = &c.log;
      // Copies launch by value; its pointers refer to c, which outlives the window's exec loop.
      parts.connect = [launch](QWidget* window) {
        auto* configuration = static_cast<client::ConfigurationWindow*>(window);
        client::StartInteractive(launch, configuration->Choice(), window);
      };
      client::ConfigurationWindow window(std::move(parts));
      window.show();
      window.exec();
      return 0;
    }
    case client::EntryMode::kFindHost: {
      client::FindHost find_host(c.farm, c.registry);
      client::FindHostWindow window(find_host, client::ShowMessageBox);
      window.show();
      window.exec();
      return 0;
    }
    case client::EntryMode::kMakeFolder: {
      client::ApplicationFolder folder(c.farm, c.registry, c.machine, c.log, c.shell, c.program);
      folder.set_png_copy(client::WritePngCopy);
      folder.set_notify([](client::MessageKind kind, std::string_view text) {
        client::ShowMessageBox(nullptr, kind, QString::fromUtf8(text.data(), text.size()));
      });
      client::FarmLogon logon(c.farm, c.registry, c.machine, c.log);
      // Left empty without alternate logon, which MakeFolderWindow takes as no logon dialog.
      std::function<bool()> ask;
      if (client::IsAlternateLogon(c.registry)) {
        // Captures logon and folder by reference; both live until the window's exec returns.
        ask = [&] {
          client::FarmLogonDialog dialog(logon, &folder, client::ShowMessageBox);
          return dialog.exec() == QDialog::Accepted;
        };
      }
      // The build runs only with both user and domain; otherwise the window closes without asking
      // any server.
      client::MakeFolderWindow window(ask, [&] {
        client::Account account = client::GetLogonAccount(c.registry, c.machine);
        if (!account.user.empty() && !account.domain.empty()) {
          folder.BuildApplicationFolder(account.user, account.domain);
        }
      });
      window.show();
      window.exec();
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
