/*
 * Qt forms for the engine check and the engine restart, each a thin view over its presenter.
 * Button clicks call the presenter, and Sync copies the presenter's texts, captions and flags into
 * the widgets. The repaint callback handed to the presenter runs Sync and an immediate repaint, so
 * progress appears while the service calls block the main thread. The check window is a modal
 * dialog; the restart window deletes itself when it closes.
 */
#include "affinity/console/engine_windows.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace kavu::morsk {

namespace {

// Gives a title bar with no close, minimize or maximize buttons; the forms close through their own
// buttons.
constexpr Qt::WindowFlags kNoBorderIcons = Qt::CustomizeWindowHint | Qt::WindowTitleHint;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Paints a change at once: the calls that follow block the main thread.
void RepaintNow(QWidget* w) { w->repaint(); }

}  // namespace

EngineCheckWindow::EngineCheckWindow(Services& services, FormPrompts prompts, QWidget* parent)
    : QDialog(parent, Qt::Dialog | kNoBorderIcons),
      presenter_(services),
      prompts_(std::move(prompts)) {
  setWindowTitle(QStringLiteral("Pelder Engine Check Status"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  auto* image = new QLabel;
  image->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
  row->addWidget(image);
  message_ = new QLabel;
  row->addWidget(message_, 1);
  layout->addLayout(row);
  progress_ = new QLabel;
  layout->addWidget(progress_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  start_ = new QPushButton;
  close_ = new QPushButton;
  buttons->addWidget(start_);
  buttons->addWidget(close_);
  layout->addLayout(buttons);
  // The window takes the size its layout needs for the current texts and cannot be resized by the
  // user.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  connect(start_, &QPushButton::clicked, this, &EngineCheckWindow::Button1Click);
  connect(close_, &QPushButton::clicked, this, &QDialog::accept);
  start_->setText(QStringLiteral("&Start It"));
  Sync();
}

void EngineCheckWindow::Sync() {
  message_->setText(Q(presenter_.label1()));
  progress_->setText(Q(presenter_.label2()));
  start_->setEnabled(presenter_.start_enabled());
  close_->setText(Q(presenter_.close_caption()));
}

void EngineCheckWindow::Button1Click() {
  const bool started = presenter_.Start([this] {
    Sync();
    RepaintNow(this);
  });
  // Sync again after the call returns, because the last callback ran before the result texts were
  // set.
  Sync();
  // On failure the message is shown and the dialog is rejected; on success it stays open, with OK
  // to close it.
  if (!started) {
    prompts_.inform(this, QString::fromUtf8(kEngineStartFailed));
    reject();
  }
}

EngineRestartWindow::EngineRestartWindow(Services& services, QWidget* parent)
    : QWidget(parent, Qt::Window | kNoBorderIcons), presenter_(services) {
  // The window is freed on close, which also clears the QPointer MainWindow keeps to it.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Pelder Engine Restart"));
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  for (int i = 0; i < 3; ++i) {
    steps_[i] = new QCheckBox;
    // The boxes are disabled because they only show the presenter's finished steps.
    steps_[i]->setEnabled(false);
    grid->addWidget(steps_[i], i, 0);
    grid->addWidget(new QLabel(QString::fromUtf8(EngineRestart::kStepTexts[i])), i, 1);
  }
  grid->setColumnStretch(1, 1);
  layout->addLayout(grid);
  progress_ = new QLabel;
  layout->addWidget(progress_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  restart_ = new QPushButton;
  close_ = new QPushButton;
  buttons->addWidget(restart_);
  buttons->addWidget(close_);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  connect(restart_, &QPushButton::clicked, this, &EngineRestartWindow::Button1Click);
  connect(close_, &QPushButton::clicked, this, &QWidget::close);
  Sync();
}

void EngineRestartWindow::Sync() {
  for (int i = 0; i < 3; ++i) {
    // The cast relies on the Step values 0, 1 and 2 matching the order of the boxes and
    // kStepTexts.
    steps_[i]->setChecked(presenter_.done(static_cast<EngineRestart::Step>(i)));
  }
  progress_->setText(Q(presenter_.progress()));
  restart_->setText(Q(presenter_.restart_caption()));
  restart_->setEnabled(presenter_.restart_enabled());
  close_->setText(Q(presenter_.close_caption()));
}

void EngineRestartWindow::Button1Click() {
  presenter_.Restart([this] {
    Sync();
    RepaintNow(this);
  });
  Sync();
}

}  // namespace kavu::morsk
