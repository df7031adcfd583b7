/*
 * Keeps the table of remote windows from the seamless channel's messages and turns each message
 * into display events for the session window. Receive drops other channels, rebuilds the report
 * text from the raw bytes, normalises its leading word and parses it; Apply then edits rows_ and
 * returns the events. Rows are found by id with a linear search, and update_in_progress_ reflects
 * only the last round word seen. Region derives the window mask from rows_ each time it is called.
 */
#include "client/launch/window_table.h"

#include <algorithm>
#include <cctype>

#include "client/launch/icon_image.h"

namespace kavu::client {
namespace {

// Case-insensitive equality; texts of different lengths never match, so "init " with a trailing
// space is not INIT.
bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// The words are compared without case: the whole text for the three bare words, else the first
// three letters.
std::string NormaliseWord(std::string text) {
  // Only a whole-text match returns the canonical spelling, e.g. "update_end" becomes
  // "UPDATE_END".
  for (std::string_view word : {"INIT", "UPDATE_START", "UPDATE_END"})
    if (SameLetters(text, word)) return std::string(word);
  // Otherwise only the first three characters are upper-cased, e.g. "foc abc" becomes "FOC abc";
  // the rest keeps its case.
  for (size_t i = 0; i < std::min<size_t>(3, text.size()); ++i)
    text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  return text;
}

// Each pair of characters becomes one byte, e.g. "1aFF" gives {0x1A, 0xFF}; an odd trailing
// character is dropped.
std::vector<uint8_t> HexBytes(std::string_view hex) {
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  return bytes;
}

}  // namespace

bool IsMainWindowTitle(std::string_view title) {
  // Both tests must hold: three or more characters, and the main-window prefix at the start.
  return title.size() >= 3 && title.starts_with(seamless::kMainWindowPrefix);
}

const RemoteWindow* WindowTable::Find(std::string_view id) const {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& w) { return w.id == id; });
  return it == rows_.end() ? nullptr : &*it;
}

RemoteWindow* WindowTable::Find(std::string_view id) {
  // Reuses the const search; the row it returns belongs to this non-const table, so it may be
  // written through.
  return const_cast<RemoteWindow*>(std::as_const(*this).Find(id));
}

QRegion WindowTable::Region() const {
  QRegion region;
  for (const auto& w : rows_) {
    // Minimised windows carry a sentinel rectangle and add nothing to the mask.
    if (w.rect == seamless::kMinimisedRect) continue;
    // The report's right and bottom are exclusive, QRect's corners inclusive: {0,0,100,50} becomes
    // QPoint(0,0) to QPoint(99,49), 100 by 50 pixels; empty or inverted rectangles fail isValid
    // and are skipped.
    QRect rect(QPoint(w.rect.left, w.rect.top), QPoint(w.rect.right - 1, w.rect.bottom - 1));
    if (rect.isValid()) region += rect;
  }
  return region;
}

void WindowTable::Clear() {
  rows_.clear();
  // The round flag resets as well, so a round still open when the connection dropped does not
  // carry over.
  update_in_progress_ = false;
}

std::vector<DisplayEvent> WindowTable::Receive(std::string_view channel, std::string_view data) {
  if (channel != seamless::kChannelName) return {};
  Write("******** IN ***********");
  std::string text = seamless::RebuildReportText(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  // Nullopt for unknown words or malformed fields; the table is left as it was.
  auto report = seamless::ParseReport(NormaliseWord(std::move(text)));
  if (!report) {
    Write("Command was unrecognised");
    return {};
  }
  return Apply(*report);
}

std::vector<DisplayEvent> WindowTable::Apply(const seamless::Report& report) {
  using seamless::ReportKind;
  std::vector<DisplayEvent> events;
  // The bare words and SET need no existing row; every other kind looks its window up, and an
  // unknown id leaves row null.
  RemoteWindow* row = report.kind == ReportKind::kInit || report.kind == ReportKind::kUpdateStart ||
                              report.kind == ReportKind::kUpdateEnd ||
                              report.kind == ReportKind::kSet
                          ? nullptr
                          : Find(report.window);
  // The row's index for the log, or -1 when the window is unknown.
  auto row_text = [&] { return row ? std::to_string(row - rows_.data()) : std::string("-1"); };
  switch (report.kind) {
    case ReportKind::kInit:
      events.push_back({DisplayChange::kInit, {}});
      break;
    case ReportKind::kUpdateStart:
      update_in_progress_ = true;
      break;
    case ReportKind::kUpdateEnd:
      update_in_progress_ = false;
      // Only the end of a round asks for the region mask, not each SET or UPD inside it.
      events.push_back({DisplayChange::kRegion, {}});
      break;
    case ReportKind::kSet: {
      Write("cmd = " + seamless::FormatRect(report.rect));
      Write("hw  = " + report.window);
      Write("tt  = " + report.title);
      // SET always appends, even when the id is already present; Find then returns the first row
      // with that id.
      RemoteWindow added{.id = report.window, .title = report.title, .rect = report.rect};
      added.has_proxy = IsMainWindowTitle(report.title);
      added.minimised = report.rect == seamless::kMinimisedRect;
      rows_.push_back(std::move(added));
      if (rows_.back().has_proxy) events.push_back({DisplayChange::kProxyAdded, report.window});
      break;
    }
    case ReportKind::kUpd:
      Write("cmd = " + seamless::FormatRect(report.rect));
      Write("hw  = " + report.window);
      Write("tt  = " + report.title);
      Write("p   = " + row_text());
      if (!row) break;
      row->title = report.title;
      row->rect = report.rect;
      // Rows without a proxy take the new title and rectangle but keep their minimised flag and
      // raise no event.
      if (row->has_proxy) {
        row->minimised = report.rect == seamless::kMinimisedRect;
        events.push_back({DisplayChange::kProxyChanged, report.window});
      }
      break;
    case ReportKind::kFoc:
      Write("cmd = " + report.window);
      Write("p   = " + row_text());
      if (row && row->has_proxy) events.push_back({DisplayChange::kProxyFocus, report.window});
      break;
    case ReportKind::kRem:
      Write("cmd = " + report.window);
      Write("p   = " + row_text());
      if (!row) break;
      if (row->has_proxy) events.push_back({DisplayChange::kProxyRemoved, report.window});
      // row points into rows_, so its offset gives the iterator; row must not be used after the
      // erase.
      rows_.erase(rows_.begin() + (row - rows_.data()));
      break;
    case ReportKind::kIco: {
      Write("ICON DATA=" + report.icon_hex);
      Write("P = " + row_text());
      if (!row) break;
      std::vector<uint8_t> bytes = HexBytes(report.icon_hex);
      // The decode result replaces any earlier icon even when it holds no image; an event follows
      // only for a decoded icon on a proxied window.
      row->icon = DecodeIcon(bytes);
      if (row->icon && row->has_proxy) events.push_back({DisplayChange::kProxyIcon, report.window});
      break;
    }
  }
  return events;
}

}  // namespace kavu::client
