// Brivel, the farm set-up wizard of a new farm server.
#include <QApplication>
#include <QMessageBox>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/process_secrets.h"
#include "platform/registry/registry_sqlite.h"
#include "setup/farm_setup_wizard.h"
#include "setup/wizard_windows.h"
#include "shared/platform_peer_network.h"

int main(int argc, char** argv) {
  // It holds the farm's key while it sets the server up.
  kavu::platform::MakeProcessUndumpable();
  const std::vector<std::string> args(argv, argv + argc);
  std::string error;
  std::optional<kavu::platform::Machine> machine = kavu::platform::OpenConsoleMachine(args, &error);
  if (!machine) {
    std::cerr << "brivel: no machine: " << error << "\n";
    return 1;
  }
  bool join = false;
  // /JOIN anywhere after the program name sets join; the match is exact and case-sensitive.
  for (size_t i = 1; i < args.size(); ++i) join = join || args[i] == "/JOIN";
  // Run once per server: a store made by an earlier run (or by the console) ends it at once.
  if (!kavu::setup::FarmSetupWizard::ShouldRun(*machine, join)) return 0;

  // The Qt application is made only after ShouldRun, so a server that is already set up exits
  // before any window code runs.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Sync Setup"));
  kavu::platform::SqliteRegistry registry(*machine);
  kavu::PlatformPeerNetwork network(*machine);
  // The peer client reads its options from the registry once, here. It is destroyed before the
  // network and the registry because locals are destroyed in reverse order.
  kavu::PeerCommandClient client(network, nullptr, kavu::ReadPeerClientOptions(registry));

  kavu::setup::WizardParts parts;
  // parts holds raw pointers to locals of main; the wizard and the window that use them are
  // destroyed first.
  parts.machine = &*machine;
  parts.registry = &registry;
  parts.client = &client;
  parts.join_argument = join;
  // Seconds since the Unix epoch, from the system clock.
  parts.unix_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Any kind other than a warning or an error shows an information box.
  parts.show = [](kavu::setup::MessageKind kind, const std::string& text) {
    const QString title = QStringLiteral("Sync Setup");
    const QString message = QString::fromStdString(text);
    if (kind == kavu::setup::MessageKind::kWarning) {
      QMessageBox::warning(nullptr, title, message);
    } else if (kind == kavu::setup::MessageKind::kError) {
      QMessageBox::critical(nullptr, title, message);
    } else {
      QMessageBox::information(nullptr, title, message);
    }
  };
  kavu::setup::FarmSetupWizard wizard(std::move(parts));
  // Create runs before any window is shown; if it fails, an error box is shown and the exit status
  // is 1.
  if (!wizard.Create()) {
    QMessageBox::critical(nullptr, QStringLiteral("Sync Setup"),
                          QStringLiteral("The configuration store could not be created"));
    return 1;
  }
  kavu::setup::WizardWindow window(wizard, kavu::setup::ShowFirewallDialog);
  window.show();
  window.exec();
  // exec blocks until the window closes; the exit status is 0 only when finished() is true.
  return window.finished() ? 0 : 1;
}
