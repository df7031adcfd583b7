/*
 * Decides what each status-bar panel shows and paints it. DrawStatusPanel maps a panel index, its
 * text and a StatusState to a PanelDrawing: whether anything is drawn, which images at which x,
 * and whether the text follows. StatusPanel keeps its text and a callback that yields the current
 * StatusState, asks DrawStatusPanel on every paint and renders the result.
 */
#include "client/launch/status_panel.h"

#include <QPainter>
#include <utility>

#include "client/launch/launch_pictures.h"

namespace kavu::client {

PanelDrawing DrawStatusPanel(int panel, const QString& text, const StatusState& s) {
  PanelDrawing d;
  switch (panel) {
    case kStatePanel: {
      // While reconnecting, the light follows the attempt count's parity: lit on attempts 0, 2, 4
      // and dark on odd ones, so it blinks as attempts advance. Otherwise it is lit only for the
      // exact texts "Connected" or "Logged on".
      bool lit = s.reconnecting
                     ? s.reconnect_attempt % 2 == 0
                     : text == QLatin1String("Connected") || text == QLatin1String("Logged on");
      d.images = {{lit ? kImageConnected : kImageNotConnected, 0}};
      break;
    }
    case kRedirectionPanel:
      d.text = false;
      d.images = {{kImageDevices, 0}};
      // Each redirection image has a fixed slot 18 pixels apart (18, 36, 54), so a missing drives
      // image leaves a gap rather than shifting printers left.
      if (s.redirect_drives) d.images.push_back({kImageDrives, 18});
      if (s.redirect_printers) d.images.push_back({kImagePrinters, 36});
      if (s.redirect_ports) d.images.push_back({kImagePorts, 54});
      break;
    case kSecurityPanel:
      // Without TLS this panel draws neither an image nor its text.
      if (!s.use_tls) return {false, {}, false};
      // 18 is a self-signed certificate, as the relay service's own.
      d.images = {{s.tls_verify_result == 0 || s.tls_verify_result == 18 ? kImageTlsAccepted
                                                                         : kImageTlsQuestionable,
                   0}};
      break;
    case kProxyPanel:
      // Any proxy text other than exactly "HTTP" leaves this panel with its text alone.
      if (text == QLatin1String("HTTP")) d.images = {{kImageHttpProxy, 0}};
      break;
    default:
      break;
  }
  return d;
}

StatusPanel::StatusPanel(int index, int width, std::function<StatusState()> state, QWidget* parent)
    : QWidget(parent), index_(index), state_(std::move(state)) {
  setFixedWidth(width);
  setMinimumHeight(kStatusImageSize + 2);
}

void StatusPanel::setText(const QString& text) {
  // An unchanged text causes no repaint.
  if (text == text_) return;
  text_ = text;
  update();
}

void StatusPanel::paintEvent(QPaintEvent*) {
  // A panel built without a state callback paints as for a default StatusState: not reconnecting,
  // no redirections, no TLS.
  PanelDrawing d = DrawStatusPanel(index_, text_, state_ ? state_() : StatusState{});
  if (!d.drawn) return;
  QPainter g(this);
  // Every image of a panel shares this top, which centres it vertically.
  const int y = (height() - kStatusImageSize) / 2;
  for (const PanelImage& image : d.images)
    g.drawPixmap(image.x, y, StatusImagePicture(image.image));
  if (!d.text) return;
  // The plain last panel has no image room to leave.
  const int x = index_ == 4 ? 2 : kPanelTextX;
  g.setPen(palette().color(QPalette::WindowText));
  g.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

}  // namespace kavu::client
