#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

namespace kavu::client {

// What the session window's status bar shows besides its texts.
struct StatusState {
  bool reconnecting = false;
  int reconnect_attempt = 0;
  bool redirect_drives = false, redirect_printers = false, redirect_ports = false;
  bool use_tls = false;
  long tls_verify_result = -1;
};

// The panels of the status bar, left to right.
enum StatusPanelIndex : int {
  kStatePanel = 0,    // connecting, connected, reconnecting, logged on
  kRedirectionPanel,  // the redirected drives, printers and ports
  kSecurityPanel,     // TLS and its certificate check
  kProxyPanel,        // a tunnel through an HTTP proxy
  kServerPanel,       // the server's name
  kStatusPanelCount
};

struct PanelImage {
  int image;
  int x;
  bool operator==(const PanelImage&) const = default;
};
// How one of the five panels is drawn: nothing at all, or its images and then its text.
struct PanelDrawing {
  bool drawn = true;
  std::vector<PanelImage> images;
  bool text = true;
  bool operator==(const PanelDrawing&) const = default;
};
inline constexpr int kPanelTextX = 20;
PanelDrawing DrawStatusPanel(int panel, const QString& text, const StatusState& state);

// One panel of the status bar, painted as DrawStatusPanel says.
class StatusPanel : public QWidget {
 public:
  StatusPanel(int index, int width, std::function<StatusState()> state, QWidget* parent);
  QString text() const { return text_; }
  void setText(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int index_;
  QString text_;
  std::function<StatusState()> state_;
};

}  // namespace kavu::client
