/*
 * Builds the interactive prompts: message boxes under the console's title, and a file dialog for
 * picking a program. It also provides the icon lookup used by the application list.
 */
#include "affinity/console/form_prompts.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QMessageBox>

namespace kavu::morsk {

FormPrompts FormPrompts::Interactive() {
  FormPrompts p;
  p.inform = [](QWidget* parent, const QString& text) {
    QMessageBox::information(parent, QStringLiteral("Kavu CPU Affinity Engine"), text);
  };
  p.confirm = [](QWidget* parent, const QString& question) {
    // Only an explicit Yes counts; No, or closing the box, gives false.
    return QMessageBox::question(parent, QStringLiteral("Kavu CPU Affinity Engine"), question,
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  p.choose_program = [](QWidget* parent, const QString& folder) {
    // Programs here have no extension: the first filter keeps executable files, and nothing is
    // appended to the name chosen.
    QFileDialog dialog(parent, QStringLiteral("Add Application"), folder);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({QStringLiteral("Executables (*)"), QStringLiteral("All Files (*)")});
    // Starts with the settings of the Executables filter; directories stay listed so the user can
    // navigate.
    dialog.setFilter(QDir::Executable | QDir::Files | QDir::AllDirs | QDir::NoDotAndDotDot);
    // Both name filters match every name, so changing filters swaps the QDir filter instead; only
    // the executable bit tells them apart.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& f) {
      QDir::Filters files = QDir::Files | QDir::AllDirs | QDir::NoDotAndDotDot;
      dialog.setFilter(f.startsWith(QStringLiteral("Executables")) ? files | QDir::Executable
                                                                   : files);
    });
    // Cancel or an empty selection gives an empty string, which callers treat as no choice.
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
               ? dialog.selectedFiles().first()
               : QString();
  };
  return p;
}

QIcon ProgramIcon(const QString& path) {
  QIcon icon = QFileIconProvider().icon(QFileInfo(path));
  // When the provider has no icon for the file, the application's window icon is used instead.
  return icon.isNull() ? QApplication::windowIcon() : icon;
}

}  // namespace kavu::morsk
