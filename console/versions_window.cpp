/*
 * Builds the version dialog: one tab with an underlined bold heading above a scrolling column of
 * labels, one for each line of VersionLabels, and an Ok button that accepts the dialog. The lines
 * are shown in the system's fixed-width font, so that the padded file names line up in one column
 * before the versions. Each label is also kept in labels_, so lines() can return the texts shown,
 * in the order VersionLabels gave them.
 */
#include "console/versions_window.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kavu::pellow {

VersionsWindow::VersionsWindow(const VersionPlaces& places, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Kavu Version Information"));
  auto* layout = new QVBoxLayout(this);
  auto* pages = new QTabWidget(this);
  auto* page = new QWidget;
  auto* page_layout = new QVBoxLayout(page);
  auto* heading = new QLabel(QStringLiteral("File Version Info"));
  QFont font = heading->font();
  font.setBold(true);
  font.setUnderline(true);
  heading->setFont(font);
  page_layout->addWidget(heading);
  auto* scroll = new QScrollArea;
  auto* list = new QWidget;
  auto* list_layout = new QVBoxLayout(list);
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The files are located and their versions read only once, here while the dialog is built; the
  // dialog does not refresh them afterwards.
  for (const std::string& line : VersionLabels(places)) {
    auto* label = new QLabel(QString::fromStdString(line));
    label->setFont(fixed);
    list_layout->addWidget(label);
    labels_.push_back(label);
  }
  scroll->setWidget(list);
  page_layout->addWidget(scroll);
  pages->addTab(page, QStringLiteral("Version Information"));
  layout->addWidget(pages);
  auto* ok = new QPushButton(QStringLiteral("&Ok"));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignRight);
}

QStringList VersionsWindow::lines() const {
  QStringList texts;
  for (const QLabel* label : labels_) texts.push_back(label->text());
  return texts;
}

}  // namespace kavu::pellow
