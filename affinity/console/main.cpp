// Morsk, the CPU affinity console of one server.
#include <QApplication>
#include <QMessageBox>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "affinity/console/console_machine.h"
#include "affinity/console/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("morsk"));
  QApplication::setApplicationDisplayName(QStringLiteral("Kavu CPU Affinity Engine Configuration"));

  std::string error;
  // On failure, error receives the reason, which is shown in the message box below.
  std::optional<kavu::platform::Machine> machine =
      kavu::platform::OpenConsoleMachine(std::vector<std::string>(argv, argv + argc), &error);
  if (!machine) {
    QMessageBox::critical(nullptr, QStringLiteral("Kavu CPU Affinity Engine"),
                          QString::fromStdString("No machine: " + error));
    return 1;
  }

  // here must outlive parts and window, since MachineParts stores pointers into it and a factory
  // that captures it by reference; all three live on main's stack until exec returns.
  kavu::morsk::ConsoleMachine here(*machine);
  kavu::morsk::ConsoleParts parts = kavu::morsk::MachineParts(here);
  kavu::morsk::MainWindow window(std::move(parts));
  window.show();
  return QApplication::exec();
}
