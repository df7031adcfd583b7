/*
 * Tests WindowTable, which turns messages on the seamless channel into ordered window rows, a
 * display region and DisplayEvents, and DecodeIcon, which reads icon files in memory. Feed holds
 * one table and replaces the events it keeps with those returned for each message. Messages are
 * built with the seamless protocol's helpers, and rectangles are given as left, top, right and
 * bottom edges. Icon tests build a small icon file by hand, then check that every truncation and
 * several corrupted bytes are refused.
 */
#include "client/launch/window_table.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <string>
#include <vector>

#include "client/launch/icon_image.h"
#include "shared/seamless_protocol.h"

namespace kavu::client {
namespace {

using seamless::Rect;

std::string Set(uint32_t id, std::string_view title, Rect r) {
  return seamless::SetMessage(id, title, r);
}
std::string Upd(uint32_t id, std::string_view title, Rect r) {
  return seamless::UpdMessage(id, title, r);
}

// Most messages yield one event, so this builds the one-event vector for comparisons.
std::vector<DisplayEvent> Events(DisplayChange change, std::string window) {
  return {DisplayEvent{change, std::move(window)}};
}

// last holds only the events of the most recent message.
struct Feed {
  WindowTable table;
  std::vector<DisplayEvent> last;
  void operator()(std::string_view message) { last = table.Receive("SEAMLES", message); }
};

// Overlapping rectangles merge into one area in the QRegion.
QRegion Rects(std::initializer_list<QRect> rects) {
  QRegion r;
  for (const QRect& q : rects) r += q;
  return r;
}

// Edges become sizes: {12, 40, 812, 640} gives QRect(12, 40, 800, 600). A window with all edges -1
// is minimised and adds no area. Rounds may come without UPDATE_START, interleave, or use any
// letter case. Malformed or unknown messages leave the table empty. However the messages arrive,
// no round may be left open at the end.
TEST(WindowTableTest, RoundsBuildTheTableAndTheRegion) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> ids;  // the table's rows in order
    QRegion region;
  };
  const std::vector<Case> cases = {
      {"one window",
       {"INIT", "UPDATE_START", Set(10, "**Editor", {12, 40, 812, 640}), "UPDATE_END"},
       {"10"},
       Rects({QRect(12, 40, 800, 600)})},
      {"overlapping windows make one area without a hole",
       {"UPDATE_START", Set(1, "  a", {0, 0, 100, 100}), Set(2, "  b", {50, 50, 150, 150}),
        "UPDATE_END"},
       {"1", "2"},
       Rects({QRect(0, 0, 100, 100), QRect(50, 50, 100, 100)})},
      {"a minimised window adds nothing",
       {Set(1, "**a", {0, 0, 10, 10}), Set(2, "**b", {-1, -1, -1, -1}), "UPDATE_END"},
       {"1", "2"},
       Rects({QRect(0, 0, 10, 10)})},
      {"UPD moves a window",
       {Set(1, "  a", {0, 0, 10, 10}), "UPDATE_END", Upd(1, "a", {100, 100, 120, 130}),
        "UPDATE_END"},
       {"1"},
       Rects({QRect(100, 100, 20, 30)})},
      {"REM takes the window's area away",
       {Set(1, "  a", {0, 0, 10, 10}), Set(2, "  b", {20, 20, 30, 30}), "UPDATE_END",
        seamless::RemMessage(1), "UPDATE_END"},
       {"2"},
       Rects({QRect(20, 20, 10, 10)})},
      {"unknown ids change nothing",
       {Set(1, "  a", {0, 0, 10, 10}), Upd(7, "x", {0, 0, 500, 500}), seamless::RemMessage(7),
        seamless::FocMessage(7), "UPDATE_END"},
       {"1"},
       Rects({QRect(0, 0, 10, 10)})},
      {"words without case",
       {"update_start",
        "sEt1\x1B  a\x1B"
        "0,0,10,10\x1B",
        "Update_End"},
       {"1"},
       Rects({QRect(0, 0, 10, 10)})},
      {"malformed and unknown messages",
       {"SETx\x1B  a\x1B"
        "0,0,10,10\x1B",
        "SET1\x1B  a\x1B"
        "0,0,10\x1B",
        "HELLO", "", "UP", "UPD1"},
       {},
       QRegion()},
      {"two reporters interleaving their rounds",
       {"UPDATE_START", Set(1, "  logon", {0, 0, 10, 10}), "UPDATE_START",
        Set(2, "**Editor", {20, 0, 40, 10}), "UPDATE_END", Upd(1, "logon", {0, 0, 15, 10}),
        "UPDATE_END"},
       {"1", "2"},
       Rects({QRect(0, 0, 15, 10), QRect(20, 0, 20, 10)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed;
    for (const auto& m : c.messages) feed(m);
    std::vector<std::string> ids;
    for (const auto& w : feed.table.windows()) ids.push_back(w.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(feed.table.Region(), c.region);
    EXPECT_FALSE(feed.table.update_in_progress());
  }
}

// UPDATE_START gives no event, and the region event comes only at UPDATE_END, even after an UPD.
// SET, UPD, FOC and REM each give one event naming the window. A message on any other channel is
// ignored.
TEST(WindowTableTest, UpdateRoundsAndEvents) {
  Feed feed;
  feed("INIT");
  EXPECT_EQ(feed.last, Events(DisplayChange::kInit, ""));
  feed("UPDATE_START");
  EXPECT_TRUE(feed.table.update_in_progress());
  EXPECT_TRUE(feed.last.empty());
  feed(Set(5, "**Editor", {0, 0, 10, 10}));
  EXPECT_EQ(feed.last, Events(DisplayChange::kProxyAdded, "5"));
  // The region waits for the round's end.
  feed(Upd(5, "Editor", {0, 0, 20, 20}));
  EXPECT_EQ(feed.last, Events(DisplayChange::kProxyChanged, "5"));
  feed("UPDATE_END");
  EXPECT_EQ(feed.last, Events(DisplayChange::kRegion, ""));
  EXPECT_FALSE(feed.table.update_in_progress());
  feed(seamless::FocMessage(5));
  EXPECT_EQ(feed.last, Events(DisplayChange::kProxyFocus, "5"));
  feed(seamless::RemMessage(5));
  EXPECT_EQ(feed.last, Events(DisplayChange::kProxyRemoved, "5"));
  EXPECT_TRUE(feed.table.windows().empty());

  // Another channel changes nothing.
  EXPECT_TRUE(feed.table.Receive("CLIPRDR", Set(6, "**x", {0, 0, 1, 1})).empty());
  EXPECT_TRUE(feed.table.windows().empty());
}

// Only a title that starts with "**" and has something after it gets a taskbar entry. The caption
// is "Remote - " followed by the latest title. kMinimisedRect sets minimised, both at SET and at
// UPD, and any other rectangle clears it.
TEST(WindowTableTest, TaskbarEntriesFollowTitlesAndMinimising) {
  struct Case {
    std::string title;
    bool entry;
  };
  for (const Case& c : std::vector<Case>{{"**Editor", true},
                                         {"**x", true},
                                         {"**", false},
                                         {"  Editor", false},
                                         {"  +Editor", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.title);
    Feed feed;
    feed(Set(3, c.title, {0, 0, 5, 5}));
    ASSERT_EQ(feed.table.windows().size(), 1u);
    EXPECT_EQ(feed.table.windows()[0].has_proxy, c.entry);
    EXPECT_EQ(feed.table.windows()[0].title, c.title);
  }

  Feed feed;
  feed(Set(3, "**Editor", {0, 0, 5, 5}));
  EXPECT_EQ(feed.table.Find("3")->Caption(), "Remote - **Editor");
  feed(Upd(3, "Editor", {0, 0, 5, 5}));
  EXPECT_EQ(feed.table.Find("3")->Caption(), "Remote - Editor");
  EXPECT_FALSE(feed.table.Find("3")->minimised);
  feed(Upd(3, "Editor", seamless::kMinimisedRect));
  EXPECT_TRUE(feed.table.Find("3")->minimised);
  feed(Upd(3, "Editor", {1, 1, 5, 5}));
  EXPECT_FALSE(feed.table.Find("3")->minimised);
  // A window first reported minimised starts minimised.
  feed(Set(4, "**Other", seamless::kMinimisedRect));
  EXPECT_TRUE(feed.table.Find("4")->minimised);
}

TEST(WindowTableTest, OddLengthMessagesAsTheControlDeliversThem) {
  // The session side's bytes arrive as 16-bit units: "REM123" ESC is 7 bytes.
  Feed feed;
  feed(Set(123, "  a", {0, 0, 5, 5}));
  std::string rem = seamless::RemMessage(123);
  // Seven bytes is an odd length, so the table must not require a whole number of 2-byte units.
  ASSERT_EQ(rem.size(), 7u);
  feed(rem);
  EXPECT_TRUE(feed.table.windows().empty());
}

// A 2x2 icon file image with one 32-bit DIB picture (no alpha, so the AND mask counts).
std::vector<uint8_t> DibIcon() {
  // Both writers store the lowest byte first.
  std::vector<uint8_t> d;
  auto u16 = [&](uint16_t v) { d.push_back(v & 0xFF), d.push_back(v >> 8); };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) d.push_back((v >> (8 * i)) & 0xFF);
  };
  u16(0), u16(1), u16(1);
  // This is 40 + 16 + 8 = 64 bytes: the 40 below, four 4-byte pixels and two 4-byte mask rows,
  // written further down.
  const uint32_t dib_size = 40 + 2 * 2 * 4 + 2 * 4;
  d.push_back(2), d.push_back(2), d.push_back(0), d.push_back(0);
  u16(1), u16(32), u32(dib_size), u32(22);
  u32(40), u32(2), u32(4), u16(1), u16(32), u32(0), u32(0), u32(0), u32(0), u32(0), u32(0);
  // Bottom row first: red, green; then the top row: blue, white (bytes B, G, R, X).
  for (uint32_t bgrx : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0x00FFFFFFu}) u32(bgrx);
  // The mask, bottom row first: the bottom right pixel is transparent.
  u32(0x00000040u), u32(0);
  return d;
}

// Rows are stored bottom first, so the first two pixel values land in row y = 1: pixel(0, 1) is
// red, and the masked bottom-right pixel has alpha 0.
TEST(IconImageTest, DecodesInMemoryWithBoundsChecks) {
  std::vector<uint8_t> ico = DibIcon();
  auto image = DecodeIcon(ico);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), QSize(2, 2));
  EXPECT_EQ(image->pixel(0, 0), qRgba(0, 0, 0xFF, 0xFF));
  EXPECT_EQ(image->pixel(1, 0), qRgba(0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_EQ(image->pixel(0, 1), qRgba(0xFF, 0, 0, 0xFF));
  EXPECT_EQ(image->pixel(1, 0), qRgba(0xFF, 0xFF, 0xFF, 0xFF));
  EXPECT_EQ(qAlpha(image->pixel(1, 1)), 0);

  // Every cut of the image is refused, none reads past its end.
  for (size_t n = 0; n < ico.size(); ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> cut(ico.begin(), ico.begin() + n);
    EXPECT_FALSE(DecodeIcon(cut));
  }
  struct Bad {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // Each case changes one byte of a valid icon, and each must be refused.
  for (const Bad& b : std::vector<Bad>{{"not an icon file", 2, 2},
                                       {"no pictures", 4, 0},
                                       {"entry beyond the end", 18, 0xF0},
                                       {"huge width", 26, 0x7F},
                                       {"odd bit count", 36, 7},
                                       {"compressed", 38, 1}}) {
    SCOPED_TRACE(b.name);
    std::vector<uint8_t> bad = ico;
    bad[b.at] = b.value;
    EXPECT_FALSE(DecodeIcon(bad));
  }

  // A PNG picture inside the icon file.
  QImage png_image(3, 3, QImage::Format_ARGB32);
  png_image.fill(qRgba(1, 2, 3, 255));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(png_image.save(&buffer, "PNG"));
  // After these 14 bytes come 4 for the PNG's length and 4 for its offset, which is 22 because the
  // PNG follows straight after those 22 bytes.
  std::vector<uint8_t> with_png = {0, 0, 1, 0, 1, 0, 3, 3, 0, 0, 1, 0, 32, 0};
  for (int i = 0; i < 4; ++i) with_png.push_back((png.size() >> (8 * i)) & 0xFF);
  for (uint8_t b : {22, 0, 0, 0}) with_png.push_back(b);
  with_png.insert(with_png.end(), png.begin(), png.end());
  auto decoded = DecodeIcon(with_png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixel(2, 2), qRgba(1, 2, 3, 255));
  // With 5 bytes cut, the stated length runs past the data, so decoding fails.
  with_png.resize(with_png.size() - 5);
  EXPECT_FALSE(DecodeIcon(with_png));
}

// An icon cut short by 3 bytes gives no event and no icon. The whole icon gives kProxyIcon and a 2
// × 2 image, and an icon for an unknown id gives no event.
TEST(WindowTableTest, IconsReachTheirWindowAndTruncatedOnesGiveNone) {
  std::vector<uint8_t> ico = DibIcon();
  Feed feed;
  feed(Set(9, "**Editor", {0, 0, 5, 5}));
  feed(seamless::IcoMessage(9, std::span(ico.data(), ico.size() - 3)));
  EXPECT_TRUE(feed.last.empty());
  EXPECT_FALSE(feed.table.Find("9")->icon);
  feed(seamless::IcoMessage(9, ico));
  EXPECT_EQ(feed.last, Events(DisplayChange::kProxyIcon, "9"));
  ASSERT_TRUE(feed.table.Find("9")->icon);
  EXPECT_EQ(feed.table.Find("9")->icon->size(), QSize(2, 2));
  // An icon for an unknown window changes nothing.
  feed(seamless::IcoMessage(10, ico));
  EXPECT_TRUE(feed.last.empty());
}

}  // namespace
}  // namespace kavu::client
