#pragma once

// The messages of the seamless channel, both directions: building, parsing, the client's
// rebuild of session-side messages, the title cut and the icon hex. One unit for the logon
// library's reporter, the session's window handler and the client's decoder.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavu::seamless {

inline constexpr std::string_view kChannelName = "SEAMLES";
inline constexpr char kSeparator = '\x1B';
inline constexpr size_t kMaxTitleBytes = 79;
inline constexpr size_t kMaxIconBytes = 8192;

inline constexpr std::string_view kLogonPrefix = "  ";       // every window of the logon reporter
inline constexpr std::string_view kMainWindowPrefix = "**";  // a main window of the window handler
inline constexpr std::string_view kOtherWindowPrefix = "  +";

// The two desktops of a session are two X servers, so a window id of one can equal a window id
// of the other. X ids use the low 29 bits only: on the channel a window of the Winlogon desktop
// carries bit 29, one of the Default desktop goes as its X id.
enum class Desktop { kDefault, kWinlogon };
inline constexpr uint32_t kXWindowIdMask = 0x1FFFFFFF;
inline constexpr uint32_t kWinlogonWindowTag = 0x20000000;
struct DesktopWindow {
  Desktop desktop = Desktop::kDefault;
  uint32_t window = 0;  // the X id on that desktop
  friend bool operator==(const DesktopWindow&, const DesktopWindow&) = default;
};
// The id a reporter sends for `window` of `desktop`; nullopt for an id that is no X id (a bit
// above the low 29 set): such a window is not reported.
std::optional<uint32_t> ChannelWindowId(Desktop desktop, uint32_t window);
// The desktop and X window of an id the client sent back; nullopt for an id no reporter sends.
std::optional<DesktopWindow> WindowOfChannelId(uint32_t id);

struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
inline constexpr Rect kMinimisedRect{-1, -1, -1, -1};

// "12,40,812,640".
std::string FormatRect(const Rect& rect);
// At most kMaxTitleBytes bytes, cut on a UTF-8 character boundary. Reporters cut the window
// text when they read it, so that the text they remember compares equal to the next reading.
std::string CutTitle(std::string_view title);
// Upper-case hex of the first kMaxIconBytes bytes.
std::string IconHex(std::span<const uint8_t> image);

// Session-side messages, exactly as sent. The builders do not cut titles: pass a cut one.
std::string InitMessage();
std::string UpdateStartMessage();
std::string UpdateEndMessage();
std::string SetMessage(uint32_t window, std::string_view prefixed_title, const Rect& rect);
std::string UpdMessage(uint32_t window, std::string_view title, const Rect& rect);
std::string RemMessage(uint32_t window);
std::string FocMessage(uint32_t window);
// Empty when the image is empty: nothing is sent then.
std::string IcoMessage(uint32_t window, std::span<const uint8_t> image);

// One update round: "UPDATE_START" goes out before the first SET, UPD, REM or FOC, and
// "UPDATE_END" at Finish when the round was opened. ICO does not open a round. A failed
// "UPDATE_START" still opens the round: lost messages are not repeated.
class UpdateRound {
 public:
  using Sender = std::function<bool(const std::string& message)>;
  explicit UpdateRound(Sender send) : send_(std::move(send)) {}
  // A SET, UPD, REM or FOC; the result is that message's own send.
  bool Send(const std::string& message);
  // Nothing is sent for an empty message (an empty image); the result is then true.
  bool SendIcon(const std::string& message);
  // Sends "UPDATE_END" when the round was opened and closes it; true when nothing was due.
  bool Finish();
  bool opened() const { return opened_; }

 private:
  Sender send_;
  bool opened_ = false;
};

// A session-side message as the client reads it.
enum class ReportKind { kInit, kUpdateStart, kSet, kUpd, kRem, kFoc, kIco, kUpdateEnd };
struct Report {
  ReportKind kind = ReportKind::kInit;
  std::string window;  // the id text as sent
  std::string title;   // SET: with its prefix; UPD: the bare text
  Rect rect;
  std::string icon_hex;
  friend bool operator==(const Report&, const Report&) = default;
};
// The client's rebuild of a received message: the bytes taken as 16-bit little-endian units
// (an odd last byte as a unit with a 0 high half), walked up to the first 0 unit. A unit whose
// low byte is 0 gives nothing; otherwise it gives its low byte, then its high byte when that is
// not 0.
std::string RebuildReportText(std::span<const uint8_t> received);
// nullopt for an unknown word or a malformed message (a window id that is not decimal digits,
// a missing separator, a rectangle that is not four 32-bit numbers, icon data that is not hex).
std::optional<Report> ParseReport(std::string_view text);

// Client commands.
enum class CommandKind { kStart, kFocus, kMinimise, kRestore };  // STA, FOC, MIN, RES
struct Command {
  CommandKind kind = CommandKind::kStart;
  std::string command_line;       // STA: before the first "|"
  std::string working_directory;  // STA: after the first "|" (all of it when there is none)
  uint32_t window = 0;            // FOC, MIN, RES
  friend bool operator==(const Command&, const Command&) = default;
};
std::string StartCommandText(std::string_view command_line, std::string_view working_directory);
std::string WindowCommandText(CommandKind kind, uint32_t window);
// What the client sends: each byte of the command text as one 16-bit little-endian unit.
std::vector<uint8_t> EncodeCommand(std::string_view text);
// What the session side keeps of received data: the low byte of each 16-bit unit (an odd last
// byte is dropped).
std::string CommandTextFromUnits(std::span<const uint8_t> received);
// One ending ESC is dropped first. nullopt when 4 characters or fewer remain, for an unknown
// word (case counts) and for a FOC, MIN or RES whose id is not a plain decimal within 32 bits.
std::optional<Command> ParseCommand(std::string_view text);

}  // namespace kavu::seamless
