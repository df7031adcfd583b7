/*
 * Tests the text of the seamless protocol. It covers building each session message byte for byte,
 * cutting titles, hex-encoding icons, grouping messages in update rounds and rebuilding report
 * text from received 16-bit units. It also covers parsing reports, mapping the window ids of two
 * desktops into one channel id space, and building, encoding and parsing client commands. Each
 * field of a message ends with ESC (0x1B), and a rectangle is four comma-separated decimals. Many
 * tests feed one function's output to its reverse, such as SetMessage into ParseReport or
 * ChannelWindowId into WindowOfChannelId, so both directions are held to one format.
 */
#include "shared/seamless_protocol.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/base/hex.h"
#include "tests/support/same_bytes.h"

namespace kavu::seamless {
namespace {

// Copies the characters as bytes, so a literal with escapes gives exactly the icon or received
// bytes it spells.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SeamlessMessagesTest, EverySessionMessageByteForByte) {
  const Rect rect{12, 40, 812, 640};
  const std::vector<uint8_t> icon = {0x00, 0x01, 0xAB, 0xFF};
  struct Case {
    const char* name;
    std::string built;
    std::string_view expected;
  };
  // In SET the id is unsigned decimal up to 4294967295 and rectangle numbers may be negative; an
  // icon with no bytes gives an empty message, not a bare header.
  const Case cases[] = {
      {"INIT", InitMessage(), "INIT"},
      {"UPDATE_START", UpdateStartMessage(), "UPDATE_START"},
      {"UPDATE_END", UpdateEndMessage(), "UPDATE_END"},
      {"SET logon", SetMessage(65538, "  Logon", rect),
       "SET65538\x1B  Logon\x1B"
       "12,40,812,640\x1B"},
      {"SET main", SetMessage(7, "**Editor", rect),
       "SET7\x1B**Editor\x1B"
       "12,40,812,640\x1B"},
      {"SET other", SetMessage(7, "  +Find", rect),
       "SET7\x1B  +Find\x1B"
       "12,40,812,640\x1B"},
      {"SET minimised", SetMessage(0, "**", kMinimisedRect), "SET0\x1B**\x1B-1,-1,-1,-1\x1B"},
      {"SET largest id", SetMessage(4294967295u, "  ", Rect{-5, -6, 0, 0}),
       "SET4294967295\x1B  \x1B-5,-6,0,0\x1B"},
      {"UPD", UpdMessage(65538, "Logon", rect),
       "UPD65538\x1BLogon\x1B"
       "12,40,812,640\x1B"},
      {"UPD empty", UpdMessage(9, "", rect),
       "UPD9\x1B\x1B"
       "12,40,812,640\x1B"},
      {"REM", RemMessage(123), "REM123\x1B"},
      {"FOC", FocMessage(65538), "FOC65538\x1B"},
      {"ICO", IcoMessage(42, icon),
       "ICO42\x1B"
       "0001ABFF"},
      {"ICO of nothing", IcoMessage(42, {}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_BYTES(c.expected, c.built);
  }
}

TEST(SeamlessMessagesTest, EmptyTitlePerPrefix) {
  const Rect rect{1, 2, 3, 4};
  for (std::string_view prefix : {kLogonPrefix, kMainWindowPrefix, kOtherWindowPrefix}) {
    // With an empty title each prefix still gives a message that parses, and the title read back
    // is just the prefix.
    std::string message = SetMessage(5, std::string(prefix) + CutTitle(""), rect);
    EXPECT_BYTES("SET5\x1B" + std::string(prefix) +
                     "\x1B"
                     "1,2,3,4\x1B",
                 message);
    std::optional<Report> report = ParseReport(message);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->title, prefix);
  }
}

TEST(SeamlessMessagesTest, TitleCutOnACharacterBoundary) {
  const std::string hundred(100, 'x');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string title;
    std::string expected;
  };
  // Titles are cut to at most 79 bytes without splitting a multi-byte UTF-8 sign: a sign that
  // would cross the cut is dropped whole, so the result can be shorter. Fifty two-byte letters
  // keep 39, since 39 × 2 = 78 and the 40th would end at byte 80. Bytes that do not form UTF-8 are
  // cut at 79 as they stand.
  const Case cases[] = {
      {"100 characters", hundred, std::string(79, 'x')},
      {"exactly 79", std::string(79, 'y'), std::string(79, 'y')},
      {"short", "Logon", "Logon"},
      {"empty", "", ""},
      // 77 + 3 bytes: the euro sign would end at byte 80, so it goes whole.
      {"three-byte sign across the cut", std::string(77, 'a') + euro, std::string(77, 'a')},
      // 76 + 3 = 79: it fits exactly.
      {"three-byte sign ending at the cut", std::string(76, 'a') + euro + "b",
       std::string(76, 'a') + euro},
      {"four-byte sign across the cut", std::string(78, 'a') + "\xF0\x9F\x98\x80",
       std::string(78, 'a')},
      {"bytes that are not UTF-8", std::string(100, '\xA9'), std::string(79, '\xA9')},
      {"two-byte letters",
       [] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "\xC3\xA9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 39; ++i) s += "\xC3\xA9";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cut = CutTitle(c.title);
    EXPECT_BYTES(c.expected, cut);
    EXPECT_LE(cut.size(), kMaxTitleBytes);
  }
  // The two-space logon prefix is not counted in the 79, so the title field here is 81 bytes.
  EXPECT_BYTES("SET1\x1B  " + std::string(79, 'x') +
                   "\x1B"
                   "0,0,10,10\x1B",
               SetMessage(1, std::string(kLogonPrefix) + CutTitle(hundred), Rect{0, 0, 10, 10}));
}

TEST(SeamlessMessagesTest, IconOf20000BytesSendsItsFirst8192) {
  std::vector<uint8_t> image(20000);
  // i * 7 + 3 makes neighbouring bytes differ, so a shifted or reordered copy would not match.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  std::string message = IcoMessage(77, image);
  const std::string head = "ICO77\x1B";
  // Only the first 8192 bytes are sent, each as two hex digits, so the part after the header is
  // 16384 characters.
  ASSERT_EQ(message.size(), head.size() + 16384);
  EXPECT_BYTES(head, std::string_view(message).substr(0, head.size()));
  std::string_view hex = std::string_view(message).substr(head.size());
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string_view::npos);
  std::optional<std::vector<uint8_t>> back = platform::BytesFromHex(hex);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<uint8_t>(image.begin(), image.begin() + 8192));
  // The first three bytes are 0*7+3 = 3, 1*7+3 = 10 and 2*7+3 = 17, which IconHex writes as "03",
  // "0A" and "11" in upper case.
  EXPECT_EQ(IconHex(std::span(image).first(3)), "030A11");
}

TEST(UpdateRoundTest, OpensBeforeTheFirstWindowMessageAndClosesAtFinish) {
  std::vector<std::string> sent;
  bool accept = true;
  // The sink records every message it is given and returns accept as the result of the write.
  UpdateRound round([&](const std::string& m) {
    sent.push_back(m);
    return accept;
  });
  EXPECT_TRUE(round.SendIcon(""));  // an empty image sends nothing
  EXPECT_TRUE(round.SendIcon(IcoMessage(1, Bytes("\x01"))));
  // Icons go out without opening a round; the SET below opens it with UPDATE_START, and Finish
  // sends UPDATE_END only while a round is open.
  EXPECT_FALSE(round.opened());
  EXPECT_TRUE(round.Send(SetMessage(1, "**A", Rect{})));
  EXPECT_TRUE(round.Send(RemMessage(2)));
  EXPECT_TRUE(round.opened());
  EXPECT_TRUE(round.Finish());
  EXPECT_FALSE(round.opened());
  EXPECT_TRUE(round.Finish());  // a closed round sends nothing more
  const std::vector<std::string> expected = {
      "ICO1\x1B"
      "01",
      "UPDATE_START",
      "SET1\x1B**A\x1B"
      "0,0,0,0\x1B",
      "REM2\x1B", "UPDATE_END"};
  EXPECT_EQ(sent, expected);

  // A quiet round writes nothing; a failed write is reported and not repeated.
  sent.clear();
  EXPECT_TRUE(round.Finish());
  EXPECT_TRUE(sent.empty());
  accept = false;
  EXPECT_FALSE(round.Send(FocMessage(3)));
  EXPECT_FALSE(round.Finish());
  // Even with the sink refusing, Send still opens the round and writes UPDATE_START and FOC3, and
  // Finish writes UPDATE_END once; both return false.
  EXPECT_EQ(sent, (std::vector<std::string>{"UPDATE_START", "FOC3\x1B", "UPDATE_END"}));
}

TEST(RebuildReportTextTest, Cases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> received;
    std::string expected;
  };
  // Received bytes are read in pairs as 16-bit units, low byte first. A unit (c, 0) gives c, a
  // unit (0, x) with x not zero gives nothing, (0, 0) ends the text, and any other unit keeps both
  // bytes. An odd last byte is a unit with a zero high half. For example A,B,0,C,D,E form the
  // units AB, 0C and DE, which give "AB" + "" + "DE".
  const Case cases[] = {
      {"even length", Bytes("INIT"), "INIT"},
      // "REM", a three-digit id and ESC: 7 bytes, the last unit with a 0 high half.
      {"odd length", Bytes("REM123\x1B"), "REM123\x1B"},
      {"a unit with a 0 low byte gives nothing", {'A', 'B', 0, 'C', 'D', 'E'}, "ABDE"},
      {"a 0 unit ends the text", {'A', 'B', 0, 0, 'C', 'D'}, "AB"},
      {"a 0 high byte gives the low byte only", {'A', 0, 'B', 'C'}, "ABC"},
      {"empty", {}, ""},
      {"a leading 0 unit", {0, 0, 'A', 'B'}, ""},
      {"bytes above 127", {0xE2, 0x82, 0xAC, 0x00}, "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_BYTES(c.expected, RebuildReportText(c.received));
  }
  // Every session message survives the rebuild (none holds a 0 byte).
  for (const std::string& m : {SetMessage(65538, "  Logon", Rect{1, 2, 3, 4}), RemMessage(123),
                               UpdateStartMessage(), IcoMessage(5, Bytes("\x10\x20\x30"))}) {
    EXPECT_BYTES(m, RebuildReportText(Bytes(m)));
  }
}

TEST(ParseReportTest, ReadsEveryMessage) {
  struct Case {
    std::string text;
    Report expected;
  };
  // The title runs from the ESC after the id to the ESC before the rectangle, so it may itself
  // hold ESC, as "a\x1Bb" shows; for ICO the hex text is kept as received.
  const Case cases[] = {
      {"INIT", {.kind = ReportKind::kInit}},
      {"UPDATE_START", {.kind = ReportKind::kUpdateStart}},
      {"UPDATE_END", {.kind = ReportKind::kUpdateEnd}},
      {SetMessage(65538, "  Logon", Rect{12, 40, 812, 640}),
       {.kind = ReportKind::kSet,
        .window = "65538",
        .title = "  Logon",
        .rect = {12, 40, 812, 640}}},
      {SetMessage(3, "**", kMinimisedRect),
       {.kind = ReportKind::kSet, .window = "3", .title = "**", .rect = kMinimisedRect}},
      {"SET4\x1B"
       "a\x1B"
       "b\x1B"
       "1,2,3,4\x1B",
       {.kind = ReportKind::kSet,
        .window = "4",
        .title = "a\x1B"
                 "b",
        .rect = {1, 2, 3, 4}}},
      {UpdMessage(9, "", Rect{-3, 0, 5, 6}),
       {.kind = ReportKind::kUpd, .window = "9", .title = "", .rect = {-3, 0, 5, 6}}},
      {RemMessage(123), {.kind = ReportKind::kRem, .window = "123"}},
      {FocMessage(8), {.kind = ReportKind::kFoc, .window = "8"}},
      {IcoMessage(8, Bytes("\xAB\xCD")),
       {.kind = ReportKind::kIco, .window = "8", .icon_hex = "ABCD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::HexFromBytes(c.text));
    std::optional<Report> report = ParseReport(c.text);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, c.expected);
  }
}

TEST(ParseReportTest, RefusesUnknownAndMalformed) {
  // The cases refuse wrong case and unknown words, a missing or extra ESC, trailing bytes, and ids
  // that are not plain unsigned 32-bit decimals. They also refuse rectangles without exactly four
  // numbers, or with spaces or out-of-range values, and icon hex that is empty, of odd length or
  // not made of hex digits.
  const std::string_view cases[] = {
      "",
      "HELLO",
      "init",
      "INIT\x1B",
      "UPDATE",
      "SET",
      "SET1\x1B  A\x1B"
      "1,2,3,4",  // no ending ESC
      "SET1\x1B"
      "1,2,3,4\x1B",  // no title field
      "SETx\x1B  A\x1B"
      "1,2,3,4\x1B",  // id not decimal
      "SET-1\x1B  A\x1B"
      "1,2,3,4\x1B",  // id with a sign
      "SET4294967296\x1B  A\x1B"
      "1,2,3,4\x1B",  // id above 32 bits
      "SET1\x1B  A\x1B"
      "1,2,3\x1B",  // three numbers
      "SET1\x1B  A\x1B"
      "1,2,3,4,5\x1B",  // five numbers
      "SET1\x1B  A\x1B"
      "1, 2,3,4\x1B",  // a space
      "UPD1\x1B  A\x1B"
      "1,2,3,99999999999\x1B",
      "REM\x1B",
      "REM12",
      "FOC1\x1Bx",
      "ICO1\x1B",
      "ICO1\x1B"
      "ABC",
      "ICO1\x1B"
      "XY",
      "ICO1",
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(ParseReport(text)) << platform::HexFromBytes(text);
  }
}

TEST(DesktopWindowIdTest, EachDesktopsIdsGoOutApartAndComeBackToTheirWindow) {
  struct Case {
    Desktop desktop;
    uint32_t window;
    std::optional<uint32_t> sent;
  };
  // Default-desktop ids go out unchanged, and Winlogon ids get bit 29 (0x20000000) set, so
  // 0x800000 goes out as 0x20800000. An id using any of the top three bits is refused, which keeps
  // bit 29 free to mark the desktop.
  const Case cases[] = {
      {Desktop::kDefault, 0x800000, 0x800000},
      {Desktop::kWinlogon, 0x800000, 0x20800000},
      {Desktop::kDefault, 0x800006, 0x800006},
      {Desktop::kWinlogon, 0x800006, 0x20800006},
      {Desktop::kDefault, 0x12, 0x12},
      {Desktop::kWinlogon, 0, 0x20000000},
      {Desktop::kDefault, 0x1FFFFFFF, 0x1FFFFFFF},
      {Desktop::kWinlogon, 0x1FFFFFFF, 0x3FFFFFFF},
      // No X id has a bit above the low 29: nothing that could collide goes out.
      {Desktop::kDefault, 0x20000000, std::nullopt},
      {Desktop::kWinlogon, 0x20000000, std::nullopt},
      {Desktop::kDefault, 0x80000001, std::nullopt},
      {Desktop::kWinlogon, 0x40000000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.desktop)) + " " + std::to_string(c.window));
    std::optional<uint32_t> sent = ChannelWindowId(c.desktop, c.window);
    EXPECT_EQ(sent, c.sent);
    if (!sent) continue;
    EXPECT_EQ(WindowOfChannelId(*sent), (DesktopWindow{c.desktop, c.window}));
    // Through the messages and the client's command text unchanged.
    std::optional<Report> report = ParseReport(SetMessage(*sent, "  x", Rect{}));
    ASSERT_TRUE(report);
    // The channel id keeps its value through SET text, decimal parsing and a FOC command built and
    // parsed again.
    std::optional<Command> back = ParseCommand(
        WindowCommandText(CommandKind::kFocus, static_cast<uint32_t>(std::stoul(report->window))));
    ASSERT_TRUE(back);
    EXPECT_EQ(WindowOfChannelId(back->window), (DesktopWindow{c.desktop, c.window}));
  }
  // The same X id of the two desktops never gives the same channel id.
  EXPECT_NE(ChannelWindowId(Desktop::kDefault, 0x800000),
            ChannelWindowId(Desktop::kWinlogon, 0x800000));
  // Ids no reporter sends name no window.
  for (uint32_t id : {0x40000000u, 0x60000000u, 0x80000000u, 0xA0800000u, 0xFFFFFFFFu})
    EXPECT_EQ(WindowOfChannelId(id), std::nullopt) << id;
}

TEST(SeamlessCommandsTest, BuildEncodeAndReadBack) {
  // STA takes the command line, "|", the working directory and ESC; window commands take a
  // three-letter word, the decimal id and ESC.
  EXPECT_BYTES("STAnotepad.exe|\x1B", StartCommandText("notepad.exe", ""));
  EXPECT_BYTES("STAC:\\app.exe -x|C:\\work\x1B", StartCommandText("C:\\app.exe -x", "C:\\work"));
  EXPECT_BYTES("FOC65538\x1B", WindowCommandText(CommandKind::kFocus, 65538));
  EXPECT_BYTES("MIN7\x1B", WindowCommandText(CommandKind::kMinimise, 7));
  EXPECT_BYTES("RES0\x1B", WindowCommandText(CommandKind::kRestore, 0));

  // Each byte one unit; the low bytes give the text back unchanged, the euro sign's bytes too.
  const std::string text = StartCommandText("\xE2\x82\xAC.exe", "");
  // Each byte becomes a 16-bit unit with a zero high byte, so the euro sign's first byte 0xE2,
  // text byte 3, sits in unit 3, which is bytes 6 and 7.
  std::vector<uint8_t> units = EncodeCommand(text);
  ASSERT_EQ(units.size(), text.size() * 2);
  EXPECT_EQ(units[0], 'S');
  EXPECT_EQ(units[1], 0);
  EXPECT_EQ(units[6], 0xE2);
  EXPECT_EQ(units[7], 0);
  EXPECT_BYTES(text, CommandTextFromUnits(units));
  // A read of an odd count drops its last byte; a unit's high byte is lost.
  units.pop_back();
  EXPECT_BYTES(text.substr(0, text.size() - 1), CommandTextFromUnits(units));
  // Only each unit's low byte is kept: 'A',0 gives "A" and 0xAC,0x20 gives 0xAC.
  EXPECT_BYTES("A\xAC", CommandTextFromUnits(std::vector<uint8_t>{'A', 0, 0xAC, 0x20}));
}

TEST(SeamlessCommandsTest, ParsesWhatTheHandlerCarriesOut) {
  struct Case {
    std::string text;
    Command expected;
  };
  // The argument is split at its first "|": the command line comes before it, and the rest, even
  // with another "|", is the working directory.
  const Case cases[] = {
      {"STAnotepad.exe|\x1B", {.kind = CommandKind::kStart, .command_line = "notepad.exe"}},
      {"STAC:\\a b.exe /x|C:\\w|x\x1B",
       {.kind = CommandKind::kStart,
        .command_line = "C:\\a b.exe /x",
        .working_directory = "C:\\w|x"}},
      // No "|": the command is empty and the whole argument is the directory.
      {"STAC:\\dir\x1B", {.kind = CommandKind::kStart, .working_directory = "C:\\dir"}},
      {"FOC65538\x1B", {.kind = CommandKind::kFocus, .window = 65538}},
      {"MIN12\x1B", {.kind = CommandKind::kMinimise, .window = 12}},
      {"RES4294967295\x1B", {.kind = CommandKind::kRestore, .window = 4294967295u}},
      {"FOC12", {.kind = CommandKind::kFocus, .window = 12}},  // the ESC is optional
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::HexFromBytes(c.text));
    std::optional<Command> command = ParseCommand(c.text);
    ASSERT_TRUE(command);
    EXPECT_EQ(*command, c.expected);
  }
}

TEST(SeamlessCommandsTest, DropsShortUnknownAndBadIds) {
  // Once a single trailing ESC is dropped, the text must be longer than four characters and begin
  // with a known case-sensitive word, and a window command must carry a plain unsigned 32-bit
  // decimal id.
  const std::string_view cases[] = {
      "",
      "\x1B",
      "FOC1\x1B",  // 4 characters once the ESC is dropped
      "STA|\x1B",
      "MIN5",
      "foc12\x1B",  // words are case-sensitive
      "XYZ12\x1B",
      "FOCab\x1B",
      "FOC-12\x1B",
      "FOC+12\x1B",
      "FOC 12\x1B",
      "FOC4294967296\x1B",
      "FOC12\x1B\x1B",  // only one ESC is dropped
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(ParseCommand(text)) << platform::HexFromBytes(text);
  }
}

}  // namespace
}  // namespace kavu::seamless
