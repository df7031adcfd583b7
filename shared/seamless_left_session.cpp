/*
 * Keeps the set of window ids that a session reported to its client with SET and has not yet
 * withdrawn with REM. Note reads each outgoing message the same way the client will, through
 * RebuildReportText and ParseReport. Leave empties the set and returns one update round that
 * removes every window still held. ProgramLeftSessionNotices hands out a factory that makes a
 * fresh, empty tracker each time it is called.
 */
#include "shared/seamless_left_session.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/base/number.h"
#include "shared/seamless_protocol.h"

namespace kavu::seamless {

std::string_view LeftSessionWindows::channel() const { return kChannelName; }

void LeftSessionWindows::Note(std::string_view message) {
  // The message is taken as raw bytes so that the client's 16-bit unit rebuild can be applied to
  // it unchanged.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(message.data()),
                                       message.size());
  std::optional<Report> report = ParseReport(RebuildReportText(bytes));
  if (!report) return;
  if (report->kind == ReportKind::kSet) {
    // Once 4096 ids are held, further SETs are dropped. A repeated id is stored only once.
    if (shown_windows_.size() < kMaxShownWindows) shown_windows_.insert(report->window);
  } else if (report->kind == ReportKind::kRem) {
    shown_windows_.erase(report->window);
  }
}

std::vector<std::string> LeftSessionWindows::Leave() {
  std::set<std::string> shown;
  // Swapping leaves the member empty, so a second Leave with no Note in between returns nothing.
  shown.swap(shown_windows_);
  if (shown.empty()) return {};
  std::vector<std::string> messages = {UpdateStartMessage()};
  // The set orders ids as text, so "10" comes out before "9".
  for (const std::string& window : shown) {
    if (std::optional<uint32_t> id = platform::ParseNumber<uint32_t>(window))
      messages.push_back(RemMessage(*id));
  }
  messages.push_back(UpdateEndMessage());
  return messages;
}

}  // namespace kavu::seamless

namespace kavu::platform {

LeftSessionNotices ProgramLeftSessionNotices() {
  return [] { return std::make_unique<seamless::LeftSessionWindows>(); };
}

}  // namespace kavu::platform
