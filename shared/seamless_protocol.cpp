/*
 * Builds and parses the seamless channel's text messages in both directions. A session-side report
 * is a three-letter word followed by ESC-ended fields, or a whole-text word such as UPDATE_START;
 * the client passes received bytes through RebuildReportText before ParseReport. Client commands
 * go out as 16-bit units from EncodeCommand and are read back through CommandTextFromUnits and
 * ParseCommand. UpdateRound wraps a sender so that UPDATE_START goes before the first message of a
 * round and UPDATE_END closes only a round that was opened. ChannelWindowId and WindowOfChannelId
 * tag and untag window ids by desktop.
 */
#include "shared/seamless_protocol.h"

#include <algorithm>

#include "platform/base/hex.h"
#include "platform/base/number.h"

namespace kavu::seamless {
namespace {

constexpr std::string_view kInit = "INIT";
constexpr std::string_view kUpdateStart = "UPDATE_START";
constexpr std::string_view kUpdateEnd = "UPDATE_END";
constexpr std::string_view kSet = "SET";
constexpr std::string_view kUpd = "UPD";
constexpr std::string_view kRem = "REM";
constexpr std::string_view kFoc = "FOC";
constexpr std::string_view kIco = "ICO";

constexpr std::string_view kSta = "STA";
constexpr std::string_view kMin = "MIN";
constexpr std::string_view kRes = "RES";

// No separator goes between the word and the id. For example, ("REM", 42) gives "REM42" followed
// by one ESC.
std::string WindowMessage(std::string_view word, uint32_t window) {
  std::string m(word);
  m += std::to_string(window);
  m += kSeparator;
  return m;
}

// Appends the title and the rectangle, each ended by ESC. Window 7, title "ab" and rect {0,0,10,5}
// give "SET7", ESC, "ab", ESC, "0,0,10,5", ESC.
std::string WindowTitleMessage(std::string_view word, uint32_t window, std::string_view title,
                               const Rect& rect) {
  std::string m = WindowMessage(word, window);
  m += title;
  m += kSeparator;
  m += FormatRect(rect);
  m += kSeparator;
  return m;
}

// Plain decimal: digits only, within 32 bits.
std::optional<uint32_t> ParseWindowId(std::string_view text) {
  return platform::ParseNumber<uint32_t>(text);
}

std::optional<int32_t> ParseSigned(std::string_view text) {
  return platform::ParseNumber<int32_t>(text);
}

// The first three parts each end at a comma. The fourth takes whatever text remains, so any extra
// comma stays in it and is left to ParseSigned. For example, "1,-2,3,4" gives {1,-2,3,4}.
std::optional<Rect> ParseRect(std::string_view text) {
  int32_t parts[4];
  for (int i = 0; i < 4; ++i) {
    size_t comma = i < 3 ? text.find(',') : text.size();
    if (comma == std::string_view::npos) return std::nullopt;
    std::optional<int32_t> value = ParseSigned(text.substr(0, comma));
    if (!value) return std::nullopt;
    parts[i] = *value;
    // Skips the comma after each of the first three parts. On the last part it consumes the rest
    // of the text.
    text.remove_prefix(i < 3 ? comma + 1 : comma);
  }
  return Rect{parts[0], parts[1], parts[2], parts[3]};
}

// "SET"/"UPD" after the word: id ESC title ESC rectangle ESC. The title is whatever lies
// between the id's ESC and the rectangle's, so a title holding an ESC still parses.
std::optional<Report> ParseWindowTitle(ReportKind kind, std::string_view rest) {
  // Only the trailing ESC is removed here. The first remaining ESC ends the id and the last one
  // starts the rectangle.
  if (!rest.ends_with(kSeparator)) return std::nullopt;
  rest.remove_suffix(1);
  size_t id_end = rest.find(kSeparator);
  size_t rect_start = rest.rfind(kSeparator);
  // Equal positions mean just one inner ESC, which leaves no title field. For example, "5", ESC,
  // "0,0,1,1", ESC is rejected.
  if (id_end == std::string_view::npos || rect_start == id_end) return std::nullopt;
  Report report;
  report.kind = kind;
  report.window = std::string(rest.substr(0, id_end));
  if (!ParseWindowId(report.window)) return std::nullopt;
  // Two adjacent ESCs give an empty title. With "5", ESC, "T", ESC, "0,0,1,1", id_end is 1 and
  // rect_start is 3, so the title is "T".
  report.title = std::string(rest.substr(id_end + 1, rect_start - id_end - 1));
  std::optional<Rect> rect = ParseRect(rest.substr(rect_start + 1));
  if (!rect) return std::nullopt;
  report.rect = *rect;
  return report;
}

// "REM"/"FOC" after the word: id ESC.
std::optional<Report> ParseWindowOnly(ReportKind kind, std::string_view rest) {
  // After the trailing ESC is removed, the whole remainder must be the id. For example, "12"
  // followed by ESC gives window "12".
  if (!rest.ends_with(kSeparator)) return std::nullopt;
  rest.remove_suffix(1);
  if (!ParseWindowId(rest)) return std::nullopt;
  Report report;
  report.kind = kind;
  report.window = std::string(rest);
  return report;
}

// "ICO" after the word: id ESC hex, no ending ESC.
std::optional<Report> ParseIcon(std::string_view rest) {
  // The hex is everything after the first ESC. It must be non-empty and must decode as hex.
  size_t id_end = rest.find(kSeparator);
  if (id_end == std::string_view::npos) return std::nullopt;
  Report report;
  report.kind = ReportKind::kIco;
  report.window = std::string(rest.substr(0, id_end));
  if (!ParseWindowId(report.window)) return std::nullopt;
  std::string_view hex = rest.substr(id_end + 1);
  if (hex.empty() || !platform::BytesFromHex(hex)) return std::nullopt;
  report.icon_hex = std::string(hex);
  return report;
}

}  // namespace

std::optional<uint32_t> ChannelWindowId(Desktop desktop, uint32_t window) {
  // An id with any of bits 29 to 31 set is refused. For example, 0x20000001 is refused even for
  // the Default desktop.
  if ((window & ~kXWindowIdMask) != 0) return std::nullopt;
  // Winlogon id 0x123 goes out as 0x20000123.
  return desktop == Desktop::kWinlogon ? window | kWinlogonWindowTag : window;
}

std::optional<DesktopWindow> WindowOfChannelId(uint32_t id) {
  // The tag keeps only bits 29 to 31. For example, 0x40000001 has tag 0x40000000, which is neither
  // 0 nor the Winlogon tag, so the result is nullopt.
  const uint32_t tag = id & ~kXWindowIdMask;
  if (tag == 0) return DesktopWindow{Desktop::kDefault, id};
  if (tag == kWinlogonWindowTag) return DesktopWindow{Desktop::kWinlogon, id & kXWindowIdMask};
  return std::nullopt;
}

std::string FormatRect(const Rect& rect) {
  return std::to_string(rect.left) + "," + std::to_string(rect.top) + "," +
         std::to_string(rect.right) + "," + std::to_string(rect.bottom);
}

std::string CutTitle(std::string_view title) {
  if (title.size() <= kMaxTitleBytes) return std::string(title);
  auto continuation = [&](size_t i) { return (static_cast<uint8_t>(title[i]) & 0xC0) == 0x80; };
  // Back off the continuation bytes (10xxxxxx) of the character the cut would split: at most
  // three, so that bytes that are not UTF-8 are cut where they stand.
  size_t end = kMaxTitleBytes;
  while (end > kMaxTitleBytes - 3 && continuation(end)) --end;
  // Still on a continuation byte after backing off to kMaxTitleBytes-3 means the bytes are not a
  // UTF-8 character, so the cut stays at kMaxTitleBytes.
  if (continuation(end)) end = kMaxTitleBytes;
  // Example: a four-byte character starting at byte 77 makes end step from 79 to 78 to 77, so the
  // result is 77 bytes.
  return std::string(title.substr(0, end));
}

std::string IconHex(std::span<const uint8_t> image) {
  // The image is cut before it is encoded, so the hex text is at most twice kMaxIconBytes
  // characters.
  return platform::HexFromBytes(image.first(std::min(image.size(), kMaxIconBytes)));
}

std::string InitMessage() { return std::string(kInit); }
std::string UpdateStartMessage() { return std::string(kUpdateStart); }
std::string UpdateEndMessage() { return std::string(kUpdateEnd); }

std::string SetMessage(uint32_t window, std::string_view prefixed_title, const Rect& rect) {
  return WindowTitleMessage(kSet, window, prefixed_title, rect);
}

std::string UpdMessage(uint32_t window, std::string_view title, const Rect& rect) {
  return WindowTitleMessage(kUpd, window, title, rect);
}

std::string RemMessage(uint32_t window) { return WindowMessage(kRem, window); }
std::string FocMessage(uint32_t window) { return WindowMessage(kFoc, window); }

std::string IcoMessage(uint32_t window, std::span<const uint8_t> image) {
  // The empty result is what SendIcon skips.
  if (image.empty()) return {};
  return WindowMessage(kIco, window) + IconHex(image);
}

bool UpdateRound::Send(const std::string& message) {
  // opened_ is set before the start message is sent. The round therefore stays open whatever that
  // send returns.
  if (!opened_) {
    opened_ = true;
    send_(UpdateStartMessage());
  }
  return send_(message);
}

bool UpdateRound::SendIcon(const std::string& message) {
  if (message.empty()) return true;
  return send_(message);
}

bool UpdateRound::Finish() {
  if (!opened_) return true;
  // The round is closed before UPDATE_END is sent, so even a failed end leaves the next Send to
  // open a new round.
  opened_ = false;
  return send_(UpdateEndMessage());
}

// Example: bytes 'R',0,'E','M',0,0,'X',0 give "REM". The 0,0 unit stops the walk before 'X'.
std::string RebuildReportText(std::span<const uint8_t> received) {
  std::string text;
  text.reserve(received.size());
  for (size_t i = 0; i < received.size(); i += 2) {
    uint8_t low = received[i];
    // An odd last byte pairs with a zero high half.
    uint8_t high = i + 1 < received.size() ? received[i + 1] : 0;
    if (low == 0 && high == 0) break;
    if (low == 0) continue;
    text += static_cast<char>(low);
    if (high != 0) text += static_cast<char>(high);
  }
  return text;
}

std::optional<Report> ParseReport(std::string_view text) {
  // Whole-text words first: "UPD" is a prefix of both "UPDATE_" words.
  if (text == kInit) return Report{.kind = ReportKind::kInit};
  if (text == kUpdateStart) return Report{.kind = ReportKind::kUpdateStart};
  if (text == kUpdateEnd) return Report{.kind = ReportKind::kUpdateEnd};
  // Text shorter than three bytes cannot hold a word. A bare "SET" passes this check but fails
  // later in ParseWindowTitle because it has no trailing ESC.
  if (text.size() < 3) return std::nullopt;
  std::string_view word = text.substr(0, 3);
  std::string_view rest = text.substr(3);
  if (word == kSet) return ParseWindowTitle(ReportKind::kSet, rest);
  if (word == kUpd) return ParseWindowTitle(ReportKind::kUpd, rest);
  if (word == kRem) return ParseWindowOnly(ReportKind::kRem, rest);
  if (word == kFoc) return ParseWindowOnly(ReportKind::kFoc, rest);
  if (word == kIco) return ParseIcon(rest);
  return std::nullopt;
}

// ParseCommand splits at the first '|'. A command line containing no '|' therefore comes back
// unchanged.
std::string StartCommandText(std::string_view command_line, std::string_view working_directory) {
  std::string text(kSta);
  text += command_line;
  text += '|';
  text += working_directory;
  text += kSeparator;
  return text;
}

std::string WindowCommandText(CommandKind kind, uint32_t window) {
  switch (kind) {
    case CommandKind::kFocus:
      return WindowMessage(kFoc, window);
    case CommandKind::kMinimise:
      return WindowMessage(kMin, window);
    case CommandKind::kRestore:
      return WindowMessage(kRes, window);
    // Start has no window form, so it falls through to the empty result.
    case CommandKind::kStart:
      break;
  }
  return {};
}

// Each char becomes its byte followed by 0, with no UTF-16 conversion. For example, "FOC12"
// becomes 10 bytes.
std::vector<uint8_t> EncodeCommand(std::string_view text) {
  std::vector<uint8_t> units;
  units.reserve(text.size() * 2);
  for (char c : text) {
    units.push_back(static_cast<uint8_t>(c));
    units.push_back(0);
  }
  return units;
}

std::string CommandTextFromUnits(std::span<const uint8_t> received) {
  std::string text;
  text.reserve(received.size() / 2);
  // The i+1 bound drops an odd last byte. High bytes are never read.
  for (size_t i = 0; i + 1 < received.size(); i += 2) text += static_cast<char>(received[i]);
  return text;
}

std::optional<Command> ParseCommand(std::string_view text) {
  if (text.ends_with(kSeparator)) text.remove_suffix(1);
  // Needs the word plus at least two more characters. "FOC12" parses, but "FOC7" is rejected.
  if (text.size() <= 4) return std::nullopt;
  std::string_view word = text.substr(0, 3);
  std::string_view argument = text.substr(3);
  Command command;
  if (word == kSta) {
    command.kind = CommandKind::kStart;
    size_t bar = argument.find('|');
    // With no bar, the whole argument is the working directory and the command line stays empty.
    if (bar == std::string_view::npos) {
      command.working_directory = std::string(argument);
    } else {
      command.command_line = std::string(argument.substr(0, bar));
      command.working_directory = std::string(argument.substr(bar + 1));
    }
    return command;
  }
  if (word == kFoc) {
    command.kind = CommandKind::kFocus;
  } else if (word == kMin) {
    command.kind = CommandKind::kMinimise;
  } else if (word == kRes) {
    command.kind = CommandKind::kRestore;
  } else {
    return std::nullopt;
  }
  // The whole argument must be the id. Any trailing text fails the parse.
  std::optional<uint32_t> window = ParseWindowId(argument);
  if (!window) return std::nullopt;
  command.window = *window;
  return command;
}

}  // namespace kavu::seamless
