// Skarn, the client set-up program: one switch, one change of the logon chain or sign-on mode.
#include <QApplication>
#include <QMessageBox>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/process_secrets.h"
#include "platform/net/hosts_resolver.h"
#include "platform/registry/registry_sqlite.h"
#include "setup/client_setup.h"
#include "setup/client_setup_windows.h"
#include "setup/relay_check.h"

int main(int argc, char** argv) {
  // It holds the client's shared secret while it sets the client up.
  kavu::platform::MakeProcessUndumpable();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  // The full argv is passed, including the program name.
  std::optional<kavu::platform::Machine> machine =
      kavu::platform::OpenConsoleMachine(std::vector<std::string>(argv, argv + argc), &error);
  if (!machine) {
    std::cerr << "skarn: no machine: " << error << "\n";
    return 1;
  }
  // A leading "--root" and the value after it are dropped, so Run sees only the switches.
  if (args.size() >= 2 && args[0] == "--root") args.erase(args.begin(), args.begin() + 2);

  kavu::platform::SqliteRegistry registry(*machine);
  kavu::platform::HostsResolver resolver(machine->HostsFile());
  kavu::FarmClientSettings settings = kavu::ReadFarmClientSettings(registry);
  // An empty local address falls back to the machine's address.
  if (settings.local_address.empty()) settings.local_address = machine->address();

  // Only the switches with a dialog or a question need a display.
  std::optional<QApplication> app;
  // The QApplication is created only on first need and lives until main returns, so switches
  // without a dialog never need a display.
  auto gui = [&] {
    if (!app) app.emplace(argc, argv);
  };
  kavu::setup::ClientSetupParts parts;
  parts.registry = &registry;
  parts.store_path = machine->StorePath().string();
  parts.report = [](const std::string& text) { std::cerr << "skarn: " << text << "\n"; };
  parts.ask = [&](const std::string& question) {
    gui();
    return QMessageBox::question(nullptr, QStringLiteral("Confirm"),
                                 QString::fromStdString(question),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  parts.choose_method = [&]() -> std::optional<kavu::setup::SignOnMethod> {
    gui();
    kavu::setup::SignOnDialog dialog;
    int result = dialog.exec();
    // Any exec() result outside 1 to 3 counts as no choice.
    if (result < 1 || result > 3) return std::nullopt;
    return static_cast<kavu::setup::SignOnMethod>(result);
  };
  parts.relay_dialog = [&] {
    gui();
    // A fresh form is loaded on each call; the dialog holds it by reference, and both live on this
    // stack frame.
    kavu::setup::RelayForm form(registry, *machine, resolver, settings);
    kavu::setup::RelayDialog dialog(form, [](bool failed, const std::string& text) {
      const QString title = QStringLiteral("VPN Relay");
      if (failed) {
        QMessageBox::critical(nullptr, title, QString::fromStdString(text));
      } else {
        QMessageBox::information(nullptr, title, QString::fromStdString(text));
      }
    });
    dialog.exec();
  };
  kavu::setup::ClientSetup setup(std::move(parts));
  // Run's result becomes the process exit code.
  return setup.Run(args);
}
