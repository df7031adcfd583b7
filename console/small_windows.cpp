#include "console/small_windows.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include "console/versions.h"

namespace kavu::pellow {

VersionsWindow::VersionsWindow(const std::filesystem::path& program_folder, QWidget* parent)
    : QDialog(parent) {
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
  for (const std::string& line : VersionLabels(program_folder)) {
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

AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About Kavu"));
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
  auto* credits =
      new QLabel(QStringLiteral("Built with Qt %1.").arg(QString::fromLatin1(qVersion())));
  pages->addTab(credits, QStringLiteral("Credits"));
  layout->addWidget(pages);
  auto* ok = new QPushButton(QStringLiteral("&Ok"));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignRight);
}

SplashWindow::SplashWindow(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Initializing"));
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                 Qt::WindowTitleHint);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(
      new QLabel(QStringLiteral("Loading Kavu Configuration Console... Please Wait...")));
  progress_ = new QLabel(QStringLiteral("."));
  layout->addWidget(progress_);
}

void WaitPainting(std::chrono::milliseconds wait) {
  QElapsedTimer timer;
  timer.start();
  do {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    QThread::msleep(5);
  } while (timer.elapsed() < wait.count());
}

void SplashWindow::SetProgress(const QString& text) {
  progress_->setText(text);
  QCoreApplication::processEvents();
}

}  // namespace kavu::pellow
