/*
 * A wait dialog that runs an optional logon and then a blocking build callback. On the first show
 * only, showEvent calls logon_, and a refusal queues reject. Otherwise it repaints and starts a
 * 500 ms single-shot timer whose slot starts the frame timer, runs build_ to its end, stops the
 * frames and accepts.
 */
#include "client/make_folder_window.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "client/form_support.h"

namespace kavu::client {

MakeFolderWindow::MakeFolderWindow(std::function<bool()> logon, std::function<void()> build,
                                   QWidget* parent)
    : QDialog(parent), logon_(std::move(logon)), build_(std::move(build)) {
  setObjectName(QStringLiteral("MakeFolder"));
  setWindowTitle(QStringLiteral("Please wait..."));
  setWindowFlags(Qt::Tool);
  setStyleSheet(QStringLiteral("background: white;"));
  auto* layout = new QVBoxLayout(this);
  picture_ = new QLabel;
  picture_->setFixedSize(64, 64);
  layout->addWidget(picture_, 0, Qt::AlignCenter);
  auto* panel = new QLabel(QStringLiteral("Loading application list"));
  panel->setObjectName(QStringLiteral("Panel1"));
  layout->addWidget(panel, 0, Qt::AlignCenter);
  start_timer_.setSingleShot(true);
  start_timer_.setInterval(500);
  frame_timer_.setInterval(250);
  connect(&frame_timer_, &QTimer::timeout, this, [this] {
    // Twelve frames of a turning arc; the caption shows the frame's number.
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::white);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0, 90, 160), 6));
    // Qt angles are in sixteenths of a degree; frame 3 starts the 90-degree arc at -90 degrees, so
    // each frame turns it 30 degrees clockwise.
    painter.drawArc(8, 8, 48, 48, -frame_ * 30 * 16, 90 * 16);
    painter.end();
    picture_->setPixmap(pixmap);
    // The caption shows the frame just drawn, before the count wraps from 11 back to 0.
    setWindowTitle(QString::number(frame_));
    frame_ = (frame_ + 1) % 12;
  });
  connect(&start_timer_, &QTimer::timeout, this, [this] {
    frame_timer_.start();
    if (build_) build_();
    frame_timer_.stop();
    accept();
  });
}

void MakeFolderWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Later show events, such as after a minimise, must not run the logon or the build again.
  if (started_) return;
  started_ = true;
  // The farm logon first where it is needed; its Cancel ends the program.
  if (logon_ && !logon_()) {
    // Queued so the dialog rejects after showEvent has returned, not inside it.
    QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
    return;
  }
  // Lets the window paint before the build starts.
  RepaintAndWait(this, std::chrono::milliseconds(250));
  start_timer_.start();
}

}  // namespace kavu::client
