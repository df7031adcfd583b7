/*
 * Exercises the launch pictures and the widgets that draw them, under an offscreen Qt application
 * that SetUp makes before any pixmap exists. Each status image index gives either a distinct
 * full-size picture or a null pixmap, and the progress strip is indexed modulo kProgressFrames in
 * both directions. DrawStatusPanel maps a panel number, its text and a StatusState to a
 * PanelDrawing, which is checked whole. StatusPanel and ConnectingWindow are then grabbed or
 * ticked to show that they paint what those functions return. A picture with more than two
 * colours, counted by Colours, tells a drawn image from a blank or flat one.
 */
#include "client/launch/launch_pictures.h"

#include <gtest/gtest.h>

#include <QImage>
#include <set>
#include <string>
#include <vector>

#include "client/launch/connecting_window.h"
#include "client/launch/status_panel.h"
#include "tests/support/offscreen_app.h"

namespace kavu::client {
namespace {

// The colours a picture holds; a blank one holds one.
size_t Colours(const QImage& image) {
  // Each distinct QRgb is kept once, so a uniformly filled image counts 1 whatever its size.
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y));
  return seen.size();
}

class LaunchPicturesTest : public ::testing::Test {
 protected:
  // QPixmap needs a GUI application to exist, so every fixture test starts one here.
  void SetUp() override { testing::OffscreenApp(); }
};

TEST_F(LaunchPicturesTest, EveryStatusImageIsAPictureOfItsOwn) {
  // These are the indices the panels use: each must give a square of kStatusImageSize with more
  // than two colours that differs from every picture before it, so no two statuses share an image.
  const std::vector<int> used = {kImageTlsAccepted, kImageTlsQuestionable, kImageNotConnected,
                                 kImageConnected,   kImageHttpProxy,       kImageDrives,
                                 kImageDevices,     kImagePrinters,        kImagePorts};
  std::vector<QImage> pictures;
  for (int index : used) {
    SCOPED_TRACE(index);
    QPixmap p = StatusImagePicture(index);
    ASSERT_FALSE(p.isNull());
    EXPECT_EQ(p.size(), QSize(kStatusImageSize, kStatusImageSize));
    QImage image = p.toImage();
    EXPECT_GT(Colours(image), 2u);
    for (const QImage& other : pictures) EXPECT_NE(image, other);
    pictures.push_back(image);
  }
  // Indices outside the used set, negative ones and gaps between used ones alike, must give a null
  // pixmap rather than some fallback picture.
  for (int unused : {-1, 6, 9, 11}) EXPECT_TRUE(StatusImagePicture(unused).isNull()) << unused;
}

TEST_F(LaunchPicturesTest, TheProgressStripHasTwelveDistinctFramesThatComeRound) {
  std::vector<QImage> frames;
  for (int f = 0; f < kProgressFrames; ++f) {
    QImage image = ProgressFrame(f).toImage();
    EXPECT_EQ(image.size(), QSize(kProgressWidth, kProgressHeight));
    for (const QImage& other : frames) EXPECT_NE(image, other) << f;
    frames.push_back(image);
  }
  // Frame numbers wrap with a non-negative modulus: kProgressFrames gives frame 0 and -1 gives the
  // last frame.
  EXPECT_EQ(ProgressFrame(kProgressFrames).toImage(), frames[0]);
  EXPECT_EQ(ProgressFrame(-1).toImage(), frames[kProgressFrames - 1]);
  // Side pictures and badges are checked only for size, and the two badges must differ from each
  // other.
  for (const QPixmap& p : {WorkstationPicture(), ServerPicture()})
    EXPECT_EQ(p.size(), QSize(kSidePictureSize, kSidePictureSize));
  for (const QPixmap& p : {TlsBadge(), HttpBadge()})
    EXPECT_EQ(p.size(), QSize(kBadgeSize, kBadgeSize));
  EXPECT_NE(TlsBadge().toImage(), HttpBadge().toImage());
}

TEST(StatusPanelTest, WhatEachPanelDraws) {
  StatusState none;
  StatusState all{.redirect_drives = true, .redirect_printers = true, .redirect_ports = true};
  // The connection icon alternates with the attempt's parity: attempt 3 shows kImageNotConnected
  // and attempt 4 shows kImageConnected.
  StatusState reconnecting{.reconnecting = true, .reconnect_attempt = 3};
  StatusState reconnecting_even{.reconnecting = true, .reconnect_attempt = 4};
  // Only the verify result changes between TLS cases: 0 and 18 give kImageTlsAccepted, while -1
  // and 10 give kImageTlsQuestionable.
  auto tls = [](long verify) { return StatusState{.use_tls = true, .tls_verify_result = verify}; };
  // Redirection images sit in fixed slots 18 apart (devices 0, drives 18, printers 36, ports 54),
  // so a missing printers entry leaves a gap at 36 rather than moving ports to 36.
  StatusState drives_ports{.redirect_drives = true, .redirect_ports = true};
  struct Case {
    std::string name;
    int panel;
    QString text;
    StatusState state;
    PanelDrawing drawing;
  };
  // Panel 3 shows the proxy image only for the exact text "HTTP", not "http"; panel 2 draws
  // nothing without TLS; panel 4 draws no image even with every redirection set.
  for (const Case& c : std::vector<Case>{
           {"connecting", 0, "Connecting", none, {true, {{kImageNotConnected, 0}}, true}},
           {"connected", 0, "Connected", none, {true, {{kImageConnected, 0}}, true}},
           {"logged on", 0, "Logged on", none, {true, {{kImageConnected, 0}}, true}},
           {"odd attempt",
            0,
            "Reconnecting 3 of 20",
            reconnecting,
            {true, {{kImageNotConnected, 0}}, true}},
           {"even attempt",
            0,
            "Reconnecting 4 of 20",
            reconnecting_even,
            {true, {{kImageConnected, 0}}, true}},
           {"no redirection", 1, "REDIRS", none, {true, {{kImageDevices, 0}}, false}},
           {"every redirection",
            1,
            "REDIRS",
            all,
            {true,
             {{kImageDevices, 0}, {kImageDrives, 18}, {kImagePrinters, 36}, {kImagePorts, 54}},
             false}},
           {"drives and ports",
            1,
            "REDIRS",
            drives_ports,
            {true, {{kImageDevices, 0}, {kImageDrives, 18}, {kImagePorts, 54}}, false}},
           {"no TLS", 2, "", none, {false, {}, false}},
           {"TLS verified", 2, "SSL/TLS", tls(0), {true, {{kImageTlsAccepted, 0}}, true}},
           {"TLS self-signed", 2, "SSL/TLS", tls(18), {true, {{kImageTlsAccepted, 0}}, true}},
           {"TLS not verified yet",
            2,
            "SSL/TLS",
            tls(-1),
            {true, {{kImageTlsQuestionable, 0}}, true}},
           {"TLS expired", 2, "SSL/TLS", tls(10), {true, {{kImageTlsQuestionable, 0}}, true}},
           {"proxy", 3, "HTTP", none, {true, {{kImageHttpProxy, 0}}, true}},
           {"other text", 3, "http", none, {true, {}, true}},
           {"server", 4, "ts1", all, {true, {}, true}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DrawStatusPanel(c.panel, c.text, c.state), c.drawing);
  }
}

TEST_F(LaunchPicturesTest, APanelPaintsItsImagesWhereItsDrawingSays) {
  StatusState state{.redirect_drives = true, .redirect_ports = true};
  // The state getter captures `state` by reference, so the panel reads the current state each time
  // it is painted.
  StatusPanel panel(
      1, 72, [&] { return state; }, nullptr);
  panel.resize(72, 20);
  QImage shot = panel.grab().toImage();
  // Each cell is a kStatusImageSize square centred vertically at x, matching the offsets that
  // DrawStatusPanel returns for panel 1.
  auto cell = [&](int x) {
    return shot.copy(x, (shot.height() - kStatusImageSize) / 2, kStatusImageSize, kStatusImageSize);
  };
  EXPECT_GT(Colours(cell(0)), 2u);   // devices
  EXPECT_GT(Colours(cell(18)), 2u);  // drives
  EXPECT_EQ(Colours(cell(36)), 1u);  // no printers
  EXPECT_GT(Colours(cell(54)), 2u);  // ports
  state.redirect_printers = true;
  // After printers are switched on, a new grab with no explicit update shows the slot at 36 drawn.
  EXPECT_GT(Colours(panel.grab().toImage().copy(36, (shot.height() - 16) / 2, 16, 16)), 2u);
}

// Frame and spinner state outlive a window: the second window continues from the first window's
// last frame instead of restarting.
TEST_F(LaunchPicturesTest, TheConnectingWindowRunsOnWhereTheLastOneStopped) {
  QString turns;
  std::vector<int> frames;
  {
    ConnectingWindow first(nullptr, false, false);
    for (int i = 0; i < 5; ++i) {
      first.Timer1Timer();
      frames.push_back(first.frame());
      turns += first.label_text().back();
      // After each tick the strip widget holds exactly the picture ProgressFrame returns for the
      // window's current frame.
      EXPECT_EQ(first.strip().toImage(), ProgressFrame(first.frame()).toImage());
    }
  }
  ConnectingWindow second(nullptr, true, true);
  for (int i = 0; i < 14; ++i) {
    second.Timer1Timer();
    frames.push_back(second.frame());
    turns += second.label_text().back();
  }
  // All 19 ticks, including the step from the first window to the second at index 5, advance the
  // frame by one modulo kProgressFrames.
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_EQ(frames[i], (frames[i - 1] + 1) % kProgressFrames) << i;
  // Eight turns round, wherever the program's turn stood.
  for (int i = 8; i < turns.size(); ++i) EXPECT_EQ(turns[i], turns[i - 8]) << i;
  // The spinner's first character is one of the four turn characters.
  EXPECT_TRUE(QString("\\|/-").contains(turns[0]));
  EXPECT_TRUE(second.label_text().startsWith("Connecting "));
}

TEST_F(LaunchPicturesTest, TheConnectingWindowShowsTheBadgesOfItsRoad) {
  struct Case {
    bool tls, proxy;
  };
  // For all four combinations, the badges follow the constructor flags, while the title, the
  // 206x93 size and the starting label stay the same.
  for (const Case& c :
       std::vector<Case>{{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::to_string(c.tls) + std::to_string(c.proxy));
    ConnectingWindow window(nullptr, c.tls, c.proxy);
    EXPECT_EQ(window.tls_shown(), c.tls);
    EXPECT_EQ(window.proxy_shown(), c.proxy);
    EXPECT_EQ(window.windowTitle(), "Connecting... Please wait...");
    EXPECT_EQ(window.size(), QSize(206, 93));
    EXPECT_EQ(window.label_text(), "Connecting . . . . . .");
  }
}

}  // namespace
}  // namespace kavu::client
