/*
 * Builds every picture of the session and connecting windows in code with QPainter instead of
 * loading images. Each public function but ProgressFrame passes a drawing lambda to Drawn, which
 * gives it a transparent square in pixel coordinates. The lambdas share the shape helpers (Globe,
 * Padlock, Lamp, Monitor), each drawn inside a box it is given. StatusImagePicture turns a
 * status-bar index into one of these shapes through DrawStatusImage, and ProgressFrame paints one
 * frame of a moving block. Nothing is kept between calls, so each call returns a new pixmap.
 */
#include "client/launch/launch_pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace kavu::client {
namespace {

// Colours shared by all pictures; kInk outlines every shape.
const QColor kInk(40, 40, 48);
const QColor kGreen(46, 160, 67);
const QColor kAmber(222, 150, 20);
const QColor kRed(200, 40, 40);
const QColor kBlue(40, 100, 190);
const QColor kGrey(150, 150, 160);

// A square picture of `size` pixels on a transparent ground, drawn by `draw`.
template <typename Draw>
QPixmap Drawn(int size, Draw draw) {
  // A new QPixmap's pixels are undefined, so it is cleared to transparent before the painter opens
  // on it.
  QPixmap p(size, size);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  // Half-pixel coordinates such as 2.5 in the callers put 1-pixel antialiased lines on pixel
  // centres, so they stay sharp.
  draw(g);
  return p;
}

// A globe with its meridian and equator, for the HTTP proxy.
void Globe(QPainter& g, QRectF box, qreal pen) {
  g.setPen(QPen(kBlue, pen));
  g.setBrush(QColor(200, 225, 250));
  g.drawEllipse(box);
  g.setBrush(Qt::NoBrush);
  // A centred ellipse 0.46 of the width draws the meridian's curve; in the 13-pixel status image
  // it is about 6 pixels wide.
  g.drawEllipse(
      QRectF(box.center().x() - box.width() * 0.23, box.top(), box.width() * 0.46, box.height()));
  g.drawLine(QPointF(box.left(), box.center().y()), QPointF(box.right(), box.center().y()));
}

// A closed padlock, its body in `body`; used for the TLS images and badge.
void Padlock(QPainter& g, QRectF box, QColor body) {
  const qreal w = box.width(), h = box.height();
  // The shackle takes the top 60% of the box at half its width; the arc is its upper half, since
  // Qt counts angles in sixteenths of a degree. The legs run down to 45% of the height, where the
  // body starts. For the 12x14 status box the shackle is 6x8.4 and the body starts at 6.3.
  QRectF shackle(box.left() + w * 0.25, box.top(), w * 0.5, h * 0.6);
  // The shackle pen grows with the box but is at least 1.5: the 12-wide image gets 1.5, the
  // 17-wide badge 1.7.
  g.setPen(QPen(kInk, std::max<qreal>(1.5, w / 10)));
  g.setBrush(Qt::NoBrush);
  g.drawArc(shackle, 0, 180 * 16);
  g.drawLine(QPointF(shackle.left(), shackle.center().y()),
             QPointF(shackle.left(), box.top() + h * 0.45));
  g.drawLine(QPointF(shackle.right(), shackle.center().y()),
             QPointF(shackle.right(), box.top() + h * 0.45));
  g.setPen(QPen(kInk, 1));
  g.setBrush(body);
  g.drawRoundedRect(QRectF(box.left() + w * 0.1, box.top() + h * 0.45, w * 0.8, h * 0.52), 1.5,
                    1.5);
}

// A round lamp, green for a live connection and red for none.
void Lamp(QPainter& g, QColor colour) {
  g.setPen(QPen(kInk, 1));
  g.setBrush(colour);
  // The lamp has fixed coordinates for the 16-pixel status image; the small translucent ellipse
  // drawn next is its highlight.
  g.drawEllipse(QRectF(2.5, 2.5, 11, 11));
  g.setPen(Qt::NoPen);
  g.setBrush(QColor(255, 255, 255, 150));
  g.drawEllipse(QRectF(5, 4.5, 4, 3));
}

void Monitor(QPainter& g, QRectF box, QColor screen) {
  g.setPen(QPen(kInk, 1));
  g.setBrush(kGrey);
  // The cabinet takes the top 72% of the box, and its screen is inset by m. For a 13-wide box,
  // 13/10 = 1.3 is raised to 1.5. The neck and the base fill the rest.
  g.drawRect(QRectF(box.left(), box.top(), box.width(), box.height() * 0.72));
  g.setBrush(screen);
  const qreal m = std::max<qreal>(1.5, box.width() / 10);
  g.drawRect(
      QRectF(box.left() + m, box.top() + m, box.width() - 2 * m, box.height() * 0.72 - 2 * m));
  g.setBrush(kInk);
  g.drawRect(QRectF(box.center().x() - box.width() * 0.08, box.top() + box.height() * 0.72,
                    box.width() * 0.16, box.height() * 0.14));
  g.drawRect(QRectF(box.left() + box.width() * 0.25, box.top() + box.height() * 0.86,
                    box.width() * 0.5, box.height() * 0.1));
}

// Index values follow the StatusImage enum; an index with no case leaves the picture transparent.
void DrawStatusImage(QPainter& g, int index) {
  switch (index) {
    case kImageTlsAccepted:
      Padlock(g, QRectF(2, 1, 12, 14), kGreen);
      break;
    case kImageTlsQuestionable:
      Padlock(g, QRectF(2, 1, 12, 14), kAmber);
      g.setPen(QPen(kInk, 1.5));
      g.drawLine(QPointF(8, 9), QPointF(8, 12));
      break;
    case kImageNotConnected:
      Lamp(g, kRed);
      break;
    case kImageConnected:
      Lamp(g, kGreen);
      break;
    case kImageHttpProxy:
      Globe(g, QRectF(1.5, 1.5, 13, 13), 1.2);
      break;
    case kImageDrives:  // a disk drive with its lamp
      g.setPen(QPen(kInk, 1));
      g.setBrush(kGrey);
      g.drawRect(QRectF(1.5, 5.5, 13, 6));
      g.setBrush(kGreen);
      g.drawRect(QRectF(11, 8, 2, 1.5));
      break;
    case kImageDevices:  // the workstation whose devices the session may use
      Monitor(g, QRectF(1.5, 1.5, 13, 13), kBlue);
      break;
    case kImagePrinters:
      g.setPen(QPen(kInk, 1));
      g.setBrush(Qt::white);
      g.drawRect(QRectF(4.5, 1.5, 7, 5));
      g.setBrush(kGrey);
      g.drawRect(QRectF(1.5, 6.5, 13, 6));
      g.setBrush(Qt::white);
      g.drawRect(QRectF(4.5, 10.5, 7, 4));
      break;
    case kImagePorts:  // a plug with its pins
      g.setPen(QPen(kInk, 1));
      g.setBrush(kAmber);
      g.drawRoundedRect(QRectF(2.5, 5.5, 11, 6), 2, 2);
      g.setBrush(kInk);
      for (int x : {5, 8, 11}) g.drawEllipse(QRectF(x - 0.75, 8, 1.5, 1.5));
      break;
    default:
      break;
  }
}

}  // namespace

QPixmap StatusImagePicture(int index) {
  // 6 and 9 are gaps in the enum, so they get a null pixmap like indices out of range.
  if (index < kImageTlsAccepted || index > kImagePorts || index == 6 || index == 9)
    return QPixmap();
  return Drawn(kStatusImageSize, [index](QPainter& g) { DrawStatusImage(g, index); });
}

QPixmap ProgressFrame(int frame) {
  // The second modulo brings negative frames into range: -1 gives ((-1 % 12) + 12) % 12 = 11.
  frame = ((frame % kProgressFrames) + kProgressFrames) % kProgressFrames;
  QPixmap p(kProgressWidth, kProgressHeight);
  p.fill(QColor(230, 230, 236));
  QPainter g(&p);
  // A block of three cells running from the workstation's side to the server's; the strip
  // holds 12 cells of 5 pixels with a pixel between.
  constexpr int kCell = 5, kStep = 6;
  // This centres the run of cells. With 12 cells at a step of 6 and a width of 70, (70 - 72 + 1) /
  // 2 truncates to 0, so the cells start at the left edge.
  const int left = (kProgressWidth - kProgressFrames * kStep + 1) / 2;
  for (int cell = 0; cell < kProgressFrames; ++cell) {
    // behind is how many frames the cell trails the current one. At frame 3, cell 3 is full blue
    // and cells 2 and 1 are lighter. At frame 0 the tail wraps round to cells 11 and 10.
    const int behind = (frame - cell + kProgressFrames) % kProgressFrames;
    QColor c = behind == 0   ? kBlue
               : behind == 1 ? kBlue.lighter(140)
               : behind == 2 ? kBlue.lighter(175)
                             : QColor(200, 200, 210);
    // A pixel of background is left above and below, so the cells are 4 pixels high.
    g.fillRect(left + cell * kStep, 1, kCell, kProgressHeight - 2, c);
  }
  return p;
}

QPixmap WorkstationPicture() {
  return Drawn(kSidePictureSize,
               [](QPainter& g) { Monitor(g, QRectF(4.5, 6.5, 40, 36), QColor(120, 170, 230)); });
}

QPixmap ServerPicture() {
  return Drawn(kSidePictureSize, [](QPainter& g) {
    g.setPen(QPen(kInk, 1));
    g.setBrush(kGrey);
    // The cabinet has four bays, 9 pixels apart; only the top bay's lamp is green.
    g.drawRect(QRectF(12.5, 3.5, 24, 42));
    for (int row = 0; row < 4; ++row) {
      const qreal y = 7.5 + row * 9;
      g.setBrush(QColor(215, 215, 222));
      g.drawRect(QRectF(15.5, y, 18, 6));
      g.setBrush(row == 0 ? kGreen : kAmber);
      g.drawEllipse(QRectF(29, y + 2, 2.5, 2.5));
    }
  });
}

QPixmap TlsBadge() {
  return Drawn(kBadgeSize, [](QPainter& g) { Padlock(g, QRectF(4, 2, 17, 21), kAmber); });
}

QPixmap HttpBadge() {
  return Drawn(kBadgeSize, [](QPainter& g) { Globe(g, QRectF(2.5, 2.5, 20, 20), 1.5); });
}

}  // namespace kavu::client
