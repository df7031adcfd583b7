// Pictures of the console for the demo: the main window of a machine and the CPU usage window
// of one application, after the timers have run for a while with its first process picked.
// Usage: morsk-snapshot --root DIR --app NAME --seconds N OUTDIR
#include <QApplication>
#include <QListWidget>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "affinity/console/console_machine.h"
#include "affinity/console/cpu_usage_window.h"
#include "affinity/console/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments();
  auto option = [&](const char* name) {
    const qsizetype i = args.indexOf(QString::fromUtf8(name));
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
  };
  const QString root = option("--root"), app_name = option("--app"), out = args.last();
  const int seconds = option("--seconds").isEmpty() ? 8 : option("--seconds").toInt();
  std::string error;
  std::optional<kavu::platform::Machine> machine =
      kavu::platform::Machine::Open(root.toStdString(), &error);
  if (!machine || app_name.isEmpty() || args.size() < 6) {
    std::fprintf(stderr, "usage: morsk-snapshot --root DIR --app NAME --seconds N OUTDIR\n%s\n",
                 error.c_str());
    return 2;
  }

  kavu::morsk::ConsoleMachine here(*machine);
  kavu::morsk::ConsoleParts parts = kavu::morsk::MachineParts(here);
  parts.engine_check = [](QWidget*) {};  // no one to answer it
  kavu::morsk::MainWindow window(std::move(parts));
  window.show();
  window.console().Select(app_name.toStdString());
  kavu::morsk::CpuUsageWindow* cpu = window.ShowCpuTime();
  if (cpu == nullptr) return 1;
  cpu->resize(720, 360);
  cpu->move(window.geometry().right() + 20, window.y());

  // Picks the first process as soon as the list shows one.
  QTimer pick;
  QObject::connect(&pick, &QTimer::timeout, [&] {
    QListWidget* list = cpu->process_list();
    if (list->count() == 0 || list->currentItem() != nullptr) return;
    list->setCurrentRow(0);
    emit list->itemClicked(list->item(0));
  });
  pick.start(200);

  int status = 0;
  QTimer::singleShot(seconds * 1000, [&] {
    const QString main_png = out + "/morsk-main.png", cpu_png = out + "/morsk-cpu-usage.png";
    if (!window.grab().save(main_png) || !cpu->grab().save(cpu_png)) status = 1;
    std::printf("%s\n%s\n", qPrintable(main_png), qPrintable(cpu_png));
    QApplication::quit();
  });
  QApplication::exec();
  return status;
}
