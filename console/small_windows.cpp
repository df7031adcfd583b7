/*
 * Builds the console's small dialogs: the version list, the About box, the start-up splash and an
 * icon picker. The icon picker keeps its state in picker_, and after every browse or slider move
 * it redraws everything from that state through Refresh. OK stores the picker's result and Cancel
 * clears it. WaitPainting and SplashWindow::SetProgress run the event loop so windows repaint
 * while start-up work blocks the main thread.
 */
#include "console/small_windows.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include "console/main_window.h"
#include "console/versions.h"
#include "shared/farm_files.h"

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
  for (const std::string& line : VersionLabels(places)) {
    auto* label = new QLabel(QString::fromStdString(line));
    label->setFont(fixed);
    list_layout->addWidget(label);
    // Labels are kept in the order VersionLabels returns them, and lines() reports them in that
    // same order.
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

// Reads the texts back from the labels, so it reports what is on screen, in display order.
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
  // CustomizeWindowHint with only WindowTitleHint keeps a title bar without close, minimize or
  // maximize buttons, and the window stays above the others during start-up.
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                 Qt::WindowTitleHint);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(
      new QLabel(QStringLiteral("Loading Kavu Configuration Console... Please Wait...")));
  // Starts as a single dot; SetProgress replaces it with each step's caption.
  progress_ = new QLabel(QStringLiteral("."));
  layout->addWidget(progress_);
}

IconPickerWindow::IconPickerWindow(FileChooser choose_file, QWidget* parent)
    : QDialog(parent), choose_file_(std::move(choose_file)) {
  setWindowTitle(QStringLiteral("Icon"));
  auto* layout = new QVBoxLayout(this);
  auto* pages = new QTabWidget(this);
  auto* page = new QWidget;
  auto* page_layout = new QVBoxLayout(page);
  auto* help = new QLabel(
      QStringLiteral("Open a file containing icons to select an alternate one, Click OK to "
                     "change or Cancel to quit"));
  help->setWordWrap(true);
  page_layout->addWidget(help);
  auto* file_row = new QHBoxLayout;
  file_ = new QLineEdit;
  // Read-only, so the file can change only through the browse button.
  file_->setReadOnly(true);
  browse_ = new QPushButton(QStringLiteral("..."));
  browse_->setToolTip(QStringLiteral("Browse for file containing icon resources"));
  file_row->addWidget(file_, 1);
  file_row->addWidget(browse_);
  page_layout->addLayout(file_row);
  auto* view_row = new QHBoxLayout;
  view_ = new QLabel;
  // A 40 by 40 pixel box leaves a margin around the 32-pixel icon that Refresh draws.
  view_->setFixedSize(40, 40);
  view_->setAlignment(Qt::AlignCenter);
  view_row->addWidget(view_);
  auto* texts = new QVBoxLayout;
  position_ = new QLabel;
  count_ = new QLabel;
  texts->addWidget(position_);
  texts->addWidget(count_);
  view_row->addLayout(texts, 1);
  page_layout->addLayout(view_row);
  slider_ = new QSlider(Qt::Horizontal);
  slider_->setToolTip(QStringLiteral("Select icon to use by sliding this slider"));
  page_layout->addWidget(slider_);
  pages->addTab(page, QStringLiteral("Change Icon"));
  layout->addWidget(pages);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  ok_ = new QPushButton(QStringLiteral("&Ok"));
  ok_->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("&Cancel"));
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  connect(browse_, &QPushButton::clicked, this, [this] {
    // Without a chooser Browse gets an empty string; the view is redrawn either way.
    picker_.Browse(choose_file_ ? choose_file_(this) : std::string());
    Refresh();
  });
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    // The slider value is the icon position; Refresh then rewrites the texts and the preview.
    picker_.SetPosition(value);
    Refresh();
  });
  connect(ok_, &QPushButton::clicked, this, [this] {
    // result_ takes whatever the picker's Ok returns before the dialog closes with accept.
    result_ = picker_.Ok();
    accept();
  });
  connect(cancel, &QPushButton::clicked, this, [this] {
    // Cancel leaves an empty result, so callers can tell that nothing was chosen.
    result_.clear();
    reject();
  });
  // The first Refresh shows the picker's initial state before any file is chosen.
  Refresh();
}

QString IconPickerWindow::position_text() const { return position_->text(); }
QString IconPickerWindow::count_text() const { return count_->text(); }

void IconPickerWindow::Refresh() {
  file_->setText(QString::fromStdString(picker_.file_name()));
  // Setting the range and value below would emit valueChanged and call back into SetPosition and
  // Refresh; the blocker stops that until the end of this method.
  const QSignalBlocker block(slider_);
  slider_->setEnabled(picker_.slider_enabled());
  // With no icons count() is 0, so the range clamps to 0..0 instead of 0..-1; with 5 icons it is
  // 0..4.
  slider_->setRange(0, std::max(0, picker_.count() - 1));
  slider_->setValue(picker_.position());
  ok_->setEnabled(picker_.ok_enabled());
  position_->setText(QString::fromStdString(picker_.position_text()));
  count_->setText(QString::fromStdString(picker_.count_text()));
  const std::vector<uint8_t>* icon = picker_.shown();
  if (icon == nullptr) {
    view_->clear();
  } else {
    // The bytes are turned into hex and then into a 32-pixel pixmap by MainWindow's converter.
    view_->setPixmap(MainWindow::IconFromHex(IconHexFromBytes(*icon), 32));
  }
}

void WaitPainting(std::chrono::milliseconds wait) {
  QElapsedTimer timer;
  timer.start();
  do {
    // Each pass handles pending paint and timer events for up to 20 ms but leaves user input
    // unhandled, and the 5 ms sleep keeps the loop from spinning.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    QThread::msleep(5);
  } while (timer.elapsed() < wait.count());
}

void SplashWindow::SetProgress(const QString& text) {
  progress_->setText(text);
  // Handling events at once lets the new caption paint even while the caller keeps the main thread
  // busy.
  QCoreApplication::processEvents();
}

}  // namespace kavu::pellow
