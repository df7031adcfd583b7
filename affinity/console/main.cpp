// Morsk, the CPU affinity console of one server.
#include <QApplication>
#include <QMessageBox>
#include <filesystem>
#include <optional>
#include <string>

#include "affinity/console/console_machine.h"
#include "affinity/console/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("morsk"));
  QApplication::setApplicationDisplayName(QStringLiteral("Kavu CPU Affinity Engine Configuration"));

  std::string error;
  std::optional<kavu::platform::Machine> machine;
  const QStringList args = QApplication::arguments();
  const qsizetype root = args.indexOf(QStringLiteral("--root"));
  if (root >= 0 && root + 1 < args.size()) {
    machine = kavu::platform::Machine::Open(args[root + 1].toStdString(), &error);
  } else {
    machine = kavu::platform::Machine::FromEnvironment(&error);
  }
  if (!machine) {
    QMessageBox::critical(nullptr, QStringLiteral("Kavu CPU Affinity Engine"),
                          QString::fromStdString("No machine: " + error));
    return 1;
  }

  kavu::morsk::ConsoleMachine here(*machine);
  kavu::morsk::ConsoleParts parts = kavu::morsk::MachineParts(here);
  kavu::morsk::MainWindow window(std::move(parts));
  window.show();
  return QApplication::exec();
}
