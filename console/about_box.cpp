/*
 * Builds the About dialog: a tab widget with an About page (bold title line and a one-line
 * description) and a Credits page, above a right-aligned default Ok button that accepts the
 * dialog.
 */
#include "console/about_box.h"

#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kavu::pellow {

AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About Kavu"));
  // The tool-window flag gives the dialog a small title bar.
  setWindowFlag(Qt::Tool);
  auto* layout = new QVBoxLayout(this);
  auto* pages = new QTabWidget(this);
  auto* about = new QWidget;
  auto* about_layout = new QVBoxLayout(about);
  auto* title = new QLabel(QStringLiteral("Kavu - Version 1.2"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  about_layout->addWidget(title);
  about_layout->addWidget(
      new QLabel(QStringLiteral("Publishes single applications from a farm of terminal servers.")));
  pages->addTab(about, QStringLiteral("About Kavu"));
  // qVersion() reports the Qt library loaded at run time, which can differ from the one the
  // console was built against.
  auto* credits =
      new QLabel(QStringLiteral("Built with Qt %1.").arg(QString::fromLatin1(qVersion())));
  pages->addTab(credits, QStringLiteral("Credits"));
  layout->addWidget(pages);
  auto* ok = new QPushButton(QStringLiteral("&Ok"));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignRight);
}

}  // namespace kavu::pellow
