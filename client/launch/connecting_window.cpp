/*
 * Shows a fixed-size connecting window with workstation and server pictures, an animated progress
 * strip, optional TLS and HTTP badges and an Abort button. A 250 ms timer steps the strip frame
 * and a spinning character on the label. The frame and spinner counters live at file scope, so
 * each new window continues the animation where the previous one stopped.
 */
#include "client/launch/connecting_window.h"

#include <QLabel>
#include <QPushButton>

#include "client/launch/launch_pictures.h"

namespace kavu::client {
namespace {

// Shared by all ConnectingWindow objects. The constructor shows frame 0, and the first tick shows
// next_frame.
int next_frame = 1;
int next_turn = 0;

QLabel* Picture(QWidget* parent, const QPixmap& pixmap, int x, int y) {
  auto* label = new QLabel(parent);
  label->setPixmap(pixmap);
  label->setGeometry(x, y, pixmap.width(), pixmap.height());
  return label;
}

}  // namespace

ConnectingWindow::ConnectingWindow(QWidget* parent, bool tls, bool proxy)
    : QDialog(parent,
              Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setWindowTitle(QStringLiteral("Connecting... Please wait..."));
  setFixedSize(206, 93);
  //  +--------------------------------------+
  //  | [ws 49]    [strip 70x6]     [srv 49] |  white
  //  |          [tls 25] [http 25]          |
  //  +--------------------------------------+
  //    Connecting . . .          [ &Abort ]
  auto* top = new QWidget(this);
  top->setGeometry(0, 0, 206, 57);
  top->setAutoFillBackground(true);
  QPalette white = top->palette();
  white.setColor(QPalette::Window, Qt::white);
  top->setPalette(white);
  Picture(top, WorkstationPicture(), 4, 4);
  // Coordinates assume the fixed 206-pixel width: the server picture sits 4 pixels from the right
  // edge, and the strip is centred.
  Picture(top, ServerPicture(), 206 - 4 - kSidePictureSize, 4);
  strip_ = Picture(top, ProgressFrame(0), (206 - kProgressWidth) / 2, 12);
  // The TLS badge ends one pixel left of the centre at 103, and the HTTP badge starts at 104, so
  // the two sit side by side around it.
  tls_ = Picture(top, TlsBadge(), 103 - kBadgeSize - 1, 27);
  proxy_ = Picture(top, HttpBadge(), 104, 27);
  tls_->setVisible(tls);
  proxy_->setVisible(proxy);
  label_ = new QLabel(QStringLiteral("Connecting . . . . . ."), this);
  label_->setGeometry(8, 62, 118, 24);
  auto* abort = new QPushButton(QStringLiteral("&Abort"), this);
  abort->setGeometry(130, 62, 70, 25);
  // on_abort may be left empty, in which case Abort does nothing.
  QObject::connect(abort, &QPushButton::clicked, this, [this] {
    if (on_abort) on_abort();
  });
  timer_.setInterval(250);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { Timer1Timer(); });
  timer_.start();
}

QString ConnectingWindow::label_text() const { return label_->text(); }
QPixmap ConnectingWindow::strip() const { return strip_->pixmap(); }
// isHidden reports the setVisible flag even before the window is shown, unlike isVisible.
bool ConnectingWindow::tls_shown() const { return !tls_->isHidden(); }
bool ConnectingWindow::proxy_shown() const { return !proxy_->isHidden(); }

void ConnectingWindow::Timer1Timer() {
  static const char kTurn[] = "\\|/-\\|/-";
  frame_ = next_frame;
  next_frame = (next_frame + 1) % kProgressFrames;
  strip_->setPixmap(ProgressFrame(frame_));
  // next_turn walks the eight characters of kTurn, so the label cycles through backslash, bar,
  // slash and dash twice every eight ticks, which is two seconds at 250 ms.
  label_->setText(QStringLiteral("Connecting ") + QChar(kTurn[next_turn]));
  next_turn = (next_turn + 1) % 8;
}

}  // namespace kavu::client
