// Pellow, the publisher console of one farm server.
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "console/icon_source.h"
#include "console/main_window.h"
#include "console/security_groups.h"
#include "console/splash_window.h"
#include "console/startup_steps.h"
#include "platform/base/clock.h"
#include "platform/base/text.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/service_manager.h"
#include "shared/farm_files.h"
#include "shared/mycrypt.h"
#include "shared/program_starter.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("pellow"));
  QApplication::setApplicationDisplayName(QStringLiteral("Kavu Application Publisher"));

  std::string error;
  // The machine is chosen from the full argument list; on failure the error text is shown and the
  // program ends with 1 before any window exists.
  std::optional<kavu::platform::Machine> machine =
      kavu::platform::OpenConsoleMachine(std::vector<std::string>(argv, argv + argc), &error);
  if (!machine) {
    QMessageBox::critical(nullptr, QStringLiteral("Kavu Application Publisher"),
                          QString::fromStdString("No machine: " + error));
    return 1;
  }

  kavu::platform::SqliteRegistry registry(*machine);
  // The factory ignores the service name; each call makes a new ServiceManager on the same
  // machine.
  kavu::Services services(
      [&](const std::string&) -> std::unique_ptr<kavu::platform::ServiceControl> {
        return std::make_unique<kavu::platform::ServiceManager>(*machine);
      },
      kavu::platform::SystemClock::Instance());
  // The running program's folder comes from the target of /proc/self/exe, the Linux link to the
  // executable.
  const std::filesystem::path program_folder =
      std::filesystem::read_symlink("/proc/self/exe").parent_path();

  kavu::pellow::MainWindowParts parts;
  parts.setup.store_path = machine->StorePath().string();
  // The registry's machine name is upper-cased; when it is empty, the machine's own name is used
  // instead.
  parts.setup.machine_name = kavu::platform::ToUpperAscii(kavu::GetMachineName(registry));
  if (parts.setup.machine_name.empty()) parts.setup.machine_name = machine->name();
  parts.setup.services = &services;
  parts.setup.prompts.show = [](kavu::pellow::BoxKind kind, const std::string& text) {
    const QString title = QStringLiteral("Kavu Application Publisher");
    const QString message = QString::fromStdString(text);
    // Error and warning have their own boxes; any other kind falls through to an information box.
    if (kind == kavu::pellow::BoxKind::kError) {
      QMessageBox::critical(nullptr, title, message);
    } else if (kind == kavu::pellow::BoxKind::kWarning) {
      QMessageBox::warning(nullptr, title, message);
    } else {
      QMessageBox::information(nullptr, title, message);
    }
  };
  parts.setup.prompts.ask = [](const std::string& question) {
    // Only a Yes answer returns true; closing the box counts as No.
    return QMessageBox::question(nullptr, QStringLiteral("Confirm"),
                                 QString::fromStdString(question),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  // The wizard is started by its full path beside this program, never through a search.
  parts.windows_xp = machine->IsWindowsXp();
  parts.domain_name = machine->config().domain;
  // QFileDialog gives an empty string on cancel, and that empty string is passed on.
  parts.choose_program = [](QWidget* parent) {
    return QFileDialog::getOpenFileName(
               parent, QString(), QString(),
               QStringLiteral("Applications (*.EXE *);;Batch Files (*.BAT *.CMD);;All FIles (*)"))
        .toStdString();
  };
  parts.icon_from_file = kavu::pellow::IconHexOfFile;
  parts.choose_icon_file = [](QWidget* parent) {
    QFileDialog dialog(parent);
    dialog.setNameFilters({QStringLiteral("Applications (*.EXE *.exe)"),
                           QStringLiteral("Icons (*.ICO *.ico)"),
                           QStringLiteral("DLL's (*.DLL *.dll)"), QStringLiteral("All Files (*)")});
    dialog.setDefaultSuffix(QStringLiteral("EXE"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Cancelling, or accepting with no file, gives an empty string.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
      return std::string();
    return dialog.selectedFiles().front().toStdString();
  };
  parts.registry = &registry;
  parts.machine = &*machine;
  parts.program_folder = program_folder;
  // The lambdas below capture starter, registry and machine by reference. All three live in main
  // until exec returns.
  const kavu::ProgramStarter starter(*machine, program_folder);
  parts.open_help = [&] { starter.Start("kavuhelp", {}); };
  parts.open_web = [&] {
    const std::string address =
        kavu::platform::ReadRegString(registry, kavu::platform::Hive::kLocalMachine,
                                      kavu::platform::kLocalParamsKey, "WebSite")
            .value_or("");
    // A missing or empty WebSite value starts nothing.
    if (!address.empty()) starter.Start("xdg-open", {address});
  };
  // The wizard counts as started only when Start returns a positive value.
  parts.setup.start_wizard = [&] { return starter.Start("brivel", {"/JOIN"}) > 0; };

  // The start-up window stays while the main window reads the store.
  auto splash = std::make_unique<kavu::pellow::SplashWindow>();
  splash->show();
  kavu::pellow::StartupProgress progress;
  progress.show = [&](const std::string& text) {
    splash->SetProgress(QString::fromStdString(text));
  };
  progress.wait = [](std::chrono::milliseconds wait) { kavu::pellow::WaitPainting(wait); };
  // Start-up steps report progress through the splash and return the security groups and domain
  // controller stored in parts.
  kavu::pellow::SecurityGroups groups = kavu::pellow::RunStartupSteps(*machine, registry, progress);
  parts.groups = std::move(groups.groups);
  parts.domain_controller = groups.controller;
  // parts is moved into the window here, so every field has to be set before this line.
  kavu::pellow::MainWindow window(std::move(parts));
  // The splash is destroyed only after the main window has finished reading the store.
  splash.reset();
  window.show();
  // "--screenshot FILE": saves the main window once its status has been read, and ends.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--screenshot") continue;
    const QString file = QString::fromLocal8Bit(argv[i + 1]);
    window.resize(900, 560);
    // The delay is kStatusTimerMs + 500 ms, 1500 ms in all, so the first status poll has filled
    // the window; the exit code is 0 when saving works and 1 otherwise.
    QTimer::singleShot(kavu::pellow::MainWindow::kStatusTimerMs + 500, &window,
                       [&window, file] { QApplication::exit(window.grab().save(file) ? 0 : 1); });
  }
  return QApplication::exec();
}
