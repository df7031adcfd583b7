/*
 * Tests the launch-file layer: splitting a server text at its port, the hidden-line mask and
 * decoding, parsing a file into its forms, and LoadLaunchFile. LoadLaunchFile reads the file,
 * negotiates with the farm and fills LaunchSettings, ending the launch with a message on damage.
 * The Launch fixture writes lines to a temporary file and wires each callback of the
 * LaunchEnvironment to record commands, dialogs, the relay and suppressed notices. It answers farm
 * commands by prefix from a table. Window tests then cover fixed modes, WINDOW4 replies, fitting
 * to the desktop and the desktop's bounds.
 */
#include "client/launch/launch_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "shared/mycrypt.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::client {

// Bounds as a failure shows them.
inline void PrintTo(const WindowBounds& b, std::ostream* os) {
  *os << b.left << "," << b.top << " " << b.width << "x" << b.height;
}
// A seamless window prints without its bounds, which then play no part.
inline void PrintTo(const LaunchWindow& w, std::ostream* os) {
  if (w.seamless) {
    *os << "seamless";
    return;
  }
  *os << "fixed ";
  PrintTo(w.fixed, os);
}

namespace {

namespace fs = std::filesystem;

// Hidden text as a writer of launch files makes it.
std::string Hide(std::string_view text, uint8_t mask = kDefaultHiddenLineMask) {
  // Each byte is XORed with the mask and written as two lowercase hex digits, high nibble first.
  // With mask 0, ";" becomes "3b".
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    uint8_t b = c ^ mask;
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

// A launch of one file against a scripted farm.
struct Launch {
  // Binary mode keeps the CRLF ends exactly as written.
  explicit Launch(std::vector<std::string> lines) {
    file = dir.path() / "app.tavik";
    std::ofstream out(file, std::ios::binary);
    for (const std::string& l : lines) out << l << "\r\n";
    env.launch_file = file;
    env.account = {"alice", "corp"};
    // The recorded command drops its last character, for example "srv1 GETFILEBRAX_SVR.TXT".
    // Replies are matched by prefix in the map's sorted order, the first match winning. A command
    // matching no prefix gets "*ERR_CONNECTING*".
    env.farm_command = [this](const std::string& server, const std::string& command) {
      sent.push_back(server + " " + command.substr(0, command.size() - 1));
      for (const auto& [prefix, reply] : replies) {
        if (command.rfind(prefix, 0) == 0) return reply;
      }
      return std::string("*ERR_CONNECTING*");
    };
    env.set_relay = [this](const std::string& a, const std::string& p) { relay = a + ":" + p; };
    env.error_dialog = [this](std::string_view t) {
      dialogs.push_back("error: " + std::string(t));
    };
    env.warning_dialog = [this](std::string_view t) {
      dialogs.push_back("warning: " + std::string(t));
    };
    env.notice = [this](std::string_view t) {
      dialogs.push_back("notice: " + std::string(t));
      // Every notice returns tick_box as the user's answer, so a test sets it to make the launch
      // suppress the notice.
      return tick_box;
    };
    // A notice counts as wanted until its name is in suppressed, which the suppress callback
    // fills.
    env.should_ask = [this](const std::string& name) { return !suppressed.count(name); };
    env.suppress = [this](const std::string& name) { suppressed.insert(name); };
    env.ask_yes_no = [this](std::string_view t) {
      dialogs.push_back("ask: " + std::string(t));
      return answer_yes;
    };
  }
  LaunchResult Run() { return result = LoadLaunchFile(env, &settings); }

  testing::TempDir dir;
  fs::path file;
  LaunchEnvironment env;
  // The default replies make a working farm: two servers, a RELAY reply of "-", no devices, TS2 as
  // the best server with a program and directory, and a WINDOW4 of "0", which is seamless.
  std::map<std::string, std::string> replies = {{"GETFILE", "TS1,TS2,"},
                                                {"RELAY", "-"},
                                                {"DEVS", "000"},
                                                {"BEST4", "TS2,/usr/bin/xclock,/tmp,Everyone,5"},
                                                {"WINDOW4", "0"}};
  std::vector<std::string> sent;
  std::vector<std::string> dialogs;
  std::set<std::string> suppressed;
  std::string relay;
  bool tick_box = false;
  bool answer_yes = false;
  LaunchSettings settings;
  LaunchResult result{};
};

TEST(SplitServerTextTest, SplitsOnlyAtADecimalPort) {
  struct Case {
    std::string text, host, port;
    bool bad_port = false;
  };
  // Only a port of decimal digits within 1..65535 splits the text, and leading zeros go ("00443"
  // becomes "443"). An empty port just loses its colon. A sign, zero or out-of-range number is
  // flagged bad and the text kept whole. Other non-digits keep the text whole without a flag.
  const Case cases[] = {
      {"ts1", "ts1", ""},
      {"ts1:3390", "ts1", "3390"},
      {"ts1:65535", "ts1", "65535"},
      {"ts1:65536", "ts1:65536", "", true},
      {"ts1:0", "ts1:0", "", true},
      {"ts1:-1", "ts1:-1", "", true},
      {"ts1:abc", "ts1:abc", ""},
      {"ts1:", "ts1", ""},
      {"ts1:33x", "ts1:33x", ""},
      {"ts1:+0", "ts1:+0", "", true},
      {"ts1:99999999999999", "ts1:99999999999999", "", true},
      {"ts1:00443", "ts1", "443"},
  };
  for (const Case& c : cases) {
    ServerText s = SplitServerText(c.text);
    EXPECT_EQ(s.host, c.host) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.bad_port, c.bad_port) << c.text;
  }
}

TEST(HiddenTextTest, TheMaskIsAMachineSetting) {
  using platform::Hive;
  struct Case {
    const char* label;
    std::function<void(platform::Registry&)> set;
    uint8_t want;
  };
  // The mask comes from the machine key as a DWORD or a decimal string within a byte. 300 is past
  // 255, and "0x33" is not decimal, so both fall back to the default.
  const Case cases[] = {
      {"absent", [](platform::Registry&) {}, kDefaultHiddenLineMask},
      {"a DWORD",
       [](platform::Registry& r) {
         platform::WriteRegDword(r, Hive::kLocalMachine, platform::kClientKey, kHiddenLineMaskValue,
                                 0x33);
       },
       0x33},
      {"a decimal string",
       [](platform::Registry& r) {
         platform::WriteRegString(r, Hive::kLocalMachine, platform::kClientKey,
                                  kHiddenLineMaskValue, "17");
       },
       17},
      {"out of range",
       [](platform::Registry& r) {
         platform::WriteRegDword(r, Hive::kLocalMachine, platform::kClientKey, kHiddenLineMaskValue,
                                 300);
       },
       kDefaultHiddenLineMask},
      {"not a number",
       [](platform::Registry& r) {
         platform::WriteRegString(r, Hive::kLocalMachine, platform::kClientKey,
                                  kHiddenLineMaskValue, "0x33");
       },
       kDefaultHiddenLineMask},
  };
  for (const Case& c : cases) {
    testing::FakeRegistry registry;
    c.set(registry);
    EXPECT_EQ(ReadHiddenLineMask(registry), c.want) << c.label;
  }
}

TEST(HiddenTextTest, DecodesWithTheMaskAndSplitsUserFromDomain) {
  EXPECT_EQ(DecodeHiddenText(Hide("bob\\CORP"), kDefaultHiddenLineMask), "bob\\CORP");
  EXPECT_EQ(DecodeHiddenText("3B3b", 0), ";;") << "either letter case";
  // "41" and "42" give "AB", and the odd last digit "4" alone gives the byte 4.
  EXPECT_EQ(DecodeHiddenText("41424", 0), std::string("AB\x04", 3)) << "an odd last digit alone";
  // Non-hex digits decode as HexToInt reads them, kept to one byte, so the expected value is
  // derived rather than written out.
  EXPECT_EQ(DecodeHiddenText("zz", 0), std::string(1, '\xFF' & static_cast<char>(HexToInt("zz"))));
  EXPECT_EQ(DecodeHiddenText(Hide("x", 0x33), 0x33), "x") << "the mask is a setting";

  LaunchSettings s;
  s.launch_user = "old";
  // Without a backslash the first line is all domain, and the user is cleared even though it held
  // "old".
  ReadHiddenCredentials(Hide("CORP"), Hide("pw"), kDefaultHiddenLineMask, &s);
  EXPECT_EQ(s.launch_user, "") << "no \\: the whole text is the domain";
  EXPECT_EQ(s.launch_domain, "CORP");
  EXPECT_EQ(s.launch_password, "pw");
}

// A parsed launch file in one line, so that a case reads as the file does.
std::string Describe(const LaunchFile& f) {
  // A damaged file shows nothing but that word, whatever else was read.
  if (f.damaged) return "damaged";
  std::string out;
  if (f.relay) out += "relay=" + f.relay->address + ":" + f.relay->port + " ";
  // The four flags show as X (delete), D (drives), P (printers) and O (ports), or a dash each.
  out += std::string("flags=") + (f.flags.delete_me ? "X" : "-") + (f.flags.drives ? "D" : "-") +
         (f.flags.printers ? "P" : "-") + (f.flags.ports ? "O" : "-") + " ";
  if (const auto* best = std::get_if<BestServerForm>(&f.form))
    return out + "best " + best->server + " " + best->key;
  const auto* direct = std::get_if<DirectForm>(&f.form);
  if (direct == nullptr) return out + "neither form";
  const WindowBounds& b = direct->window.fixed;
  out += std::string("direct ") + (direct->server.tls ? "tls " : "") + direct->server.text.host +
         (direct->server.text.port.empty() ? "" : " port " + direct->server.text.port) + " | " +
         direct->program_line + " | " + direct->working_directory + " | ";
  out += direct->window.seamless
             ? std::string("seamless")
             : "fixed " + std::to_string(b.left) + "," + std::to_string(b.top) + " " +
                   std::to_string(b.width) + "x" + std::to_string(b.height);
  if (!direct->hidden_user.empty())
    out += " hidden " + direct->hidden_user + "/" + direct->hidden_password;
  return out;
}

TEST(LaunchFileTest, ParsesTheLinesIntoTheirFields) {
  struct Case {
    const char* label;
    std::string text;
    std::string want;
  };
  // The best-server form reads three lines after the flags and stops there, and an empty key
  // leaves neither form. "SSL:" marks TLS only in upper case. A direct form's fourth line "1"
  // means seamless; any other text means fixed, with four bound lines. Hidden lines count only as
  // a pair. Flag and relay lines begin with '*' and match in any case, unknown ones are skipped,
  // and an empty line ends them. A bad relay port, too many lines or too many bytes damage the
  // whole file. Exactly kMaxLaunchFileLines newlines is still allowed.
  const Case cases[] = {
      {"best-server form, further lines not read", "*GETBEST*\r\nsrv1\r\nAPP1\r\nignored\r\n",
       "flags=---- best srv1 APP1"},
      {"LF alone ends a line too", "*GETBEST*\nsrv1\nAPP1", "flags=---- best srv1 APP1"},
      {"best-server form without a key", "*GETBEST*\r\nsrv1\r\n\r\n", "flags=---- neither form"},
      {"direct, seamless", "SSL:ts1:13390\r\np %1\r\nd\r\n1\r\n",
       "flags=---- direct tls ts1 port 13390 | p %1 | d | seamless"},
      {"the prefix is case-sensitive", "ssl:ts1\r\np\r\nd\r\n1\r\n",
       "flags=---- direct ssl:ts1 | p | d | seamless"},
      {"a port in its plain form", "ts1:03390\r\np\r\nd\r\n1\r\n",
       "flags=---- direct ts1 port 3390 | p | d | seamless"},
      {"a port that is no port", "ts1:0\r\np\r\nd\r\n1\r\n", "flags=---- neither form"},
      {"seamless with hidden lines", "ts1\r\np\r\nd\r\n1\r\n0a0b\r\n0c\r\n",
       "flags=---- direct ts1 | p | d | seamless hidden 0a0b/0c"},
      {"one hidden line is none", "ts1\r\np\r\nd\r\n1\r\n0a0b\r\n\r\n",
       "flags=---- direct ts1 | p | d | seamless"},
      {"any other text than 1 is a fixed window",
       "ts1\r\np\r\nd\r\nyes\r\n5\r\n6\r\n640\r\n480\r\n",
       "flags=---- direct ts1 | p | d | fixed 5,6 640x480"},
      {"fixed with hidden lines after the bounds",
       "ts1\r\np\r\nd\r\n0\r\n0\r\n0\r\n800\r\n600\r\n0a\r\n0b\r\n",
       "flags=---- direct ts1 | p | d | fixed 0,0 800x600 hidden 0a/0b"},
      {"fixed without its bounds", "ts1\r\np\r\nd\r\n0\r\n0\r\n0\r\n", "flags=---- neither form"},
      {"fixed with a side past the bound", "ts1\r\np\r\nd\r\n0\r\n0\r\n0\r\n8193\r\n600\r\n",
       "flags=---- neither form"},
      {"fixed with a left that is no number", "ts1\r\np\r\nd\r\n0\r\n-5\r\n0\r\n800\r\n600\r\n",
       "flags=---- neither form"},
      {"relay line in any letter case, flag lines",
       "*relay=gate:0443\r\n*DeleteMe\r\n*drives\r\n*PORTS\r\n*other\r\n*getbest*"
       "\r\nts1\r\np\r\nd\r\n1",
       "relay=gate:443 flags=XD-O direct ts1 | p | d | seamless"},
      {"a relay line without a colon names no relay", "*RELAY=gate\r\n*GETBEST*\r\ns\r\nk",
       "relay=: flags=---- best s k"},
      {"a relay line with an empty port", "*RELAY=gate:\r\n*GETBEST*\r\ns\r\nk",
       "relay=gate: flags=---- best s k"},
      {"a relay port that is no port damages the whole file", "*RELAY=gate:70000\r\n*DELETEME\r\n",
       "damaged"},
      {"the flags count though nothing follows them", "*DELETEME\r\n*PRINTERS\r\n",
       "flags=X-P- neither form"},
      {"an empty line ends the flag lines", "*DRIVES\r\n\r\nts1\r\np\r\nd\r\n1\r\n",
       "flags=-D-- neither form"},
      {"empty", "", "flags=---- neither form"},
      {"more lines than a launch file has", std::string(kMaxLaunchFileLines + 1, '\n'), "damaged"},
      {"the most lines a launch file has",
       "*GETBEST*\r\ns\r\nk\r\n" + std::string(kMaxLaunchFileLines - 3, '\n'),
       "flags=---- best s k"},
      {"more bytes than a launch file has",
       "*GETBEST*\r\ns\r\nk\r\n" + std::string(kMaxLaunchFileBytes, 'x'), "damaged"},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(ParseLaunchFile(c.text)), c.want) << c.label;
}

TEST(LaunchFileTest, ReadsAFileOrSaysItIsMissing) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "app.tavik";
  // A missing file gives no value at all rather than an empty parse.
  EXPECT_FALSE(ReadLaunchFile(file).has_value());
  std::ofstream(file, std::ios::binary) << "*GETBEST*\r\nsrv1\r\nAPP1\r\n";
  std::optional<LaunchFile> read = ReadLaunchFile(file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(Describe(*read), "flags=---- best srv1 APP1");
}

TEST(LoadLaunchFileTest, DirectFormsAndTheirEdgeCases) {
  struct Case {
    const char* label;
    std::vector<std::string> lines;
    std::function<void(Launch&)> check;
  };
  // A plain port goes to rdp_port, which otherwise stays "3389". A TLS port sets both tls_port and
  // rdp_port, and an empty TLS port leaves tls_port at -1.
  const Case cases[] = {
      {"TLS with a port",
       {"SSL:ts1:13390", "prog", "dir", "1"},
       [](Launch& l) {
         EXPECT_EQ(l.settings.server_name, "ts1");
         EXPECT_TRUE(l.settings.use_tls);
         EXPECT_EQ(l.settings.tls_port, 13390);
         EXPECT_EQ(l.settings.rdp_port, "13390");
         EXPECT_TRUE(l.settings.seamless);
       }},
      {"plain with a port",
       {"ts1:3390", "prog", "dir", "1"},
       [](Launch& l) {
         EXPECT_EQ(l.settings.server_name, "ts1");
         EXPECT_FALSE(l.settings.use_tls);
         EXPECT_EQ(l.settings.rdp_port, "3390");
       }},
      {"the prefix is case-sensitive",
       {"ssl:ts1", "prog", "dir", "1"},
       [](Launch& l) {
         EXPECT_EQ(l.settings.server_name, "ssl:ts1");
         EXPECT_FALSE(l.settings.use_tls);
         EXPECT_EQ(l.settings.rdp_port, "3389");
       }},
      {"TLS with an empty port takes the tunnel's default",
       {"SSL:ts1:", "prog", "dir", "1"},
       [](Launch& l) {
         EXPECT_EQ(l.settings.server_name, "ts1");
         EXPECT_TRUE(l.settings.use_tls);
         EXPECT_EQ(l.settings.tls_port, -1);
       }},
      {"fixed window",
       {"ts1", "prog", "dir", "0", "10", "20", "800", "600"},
       [](Launch& l) {
         EXPECT_FALSE(l.settings.seamless);
         EXPECT_EQ(l.settings.fixed, (WindowBounds{10, 20, 800, 600}));
         EXPECT_EQ(l.settings.window, l.settings.fixed);
       }},
      {"seamless takes the desktop less 32 pixels",
       {"ts1", "prog", "dir", "1"},
       [](Launch& l) {
         EXPECT_EQ(l.settings.window, (WindowBounds{0, 0, 1024, 736}));
       }},
      {"hidden credentials, seamless",
       {"ts1", "prog", "dir", "1", Hide("bob\\CORP"), Hide("s3cret")},
       [](Launch& l) {
         EXPECT_EQ(l.settings.launch_user, "bob");
         EXPECT_EQ(l.settings.launch_domain, "CORP");
         EXPECT_EQ(l.settings.launch_password, "s3cret");
         // A file with a full pair of hidden credentials is deleted once read, while a single
         // hidden line keeps the file and uses neither.
         EXPECT_FALSE(fs::exists(l.file)) << "a file with credentials is deleted";
       }},
      {"only one hidden line: neither used, file kept",
       {"ts1", "prog", "dir", "1", Hide("bob\\CORP"), ""},
       [](Launch& l) {
         EXPECT_EQ(l.settings.launch_password, "");
         EXPECT_TRUE(fs::exists(l.file));
       }},
      {"hidden credentials, fixed",
       {"ts1", "prog", "dir", "0", "0", "0", "640", "480", Hide("bob\\CORP"), Hide("pw")},
       [](Launch& l) {
         EXPECT_EQ(l.settings.launch_user, "bob");
         EXPECT_FALSE(fs::exists(l.file));
       }},
      {"flag lines, relay line",
       {"*RELAY=relayhost:443", "*drives", "*Printers", "*UNKNOWN", "*getbest*", "ts1", "p", "d",
        "1"},
       [](Launch& l) {
         EXPECT_EQ(l.settings.relay_address, "relayhost");
         EXPECT_EQ(l.settings.relay_port, "443");
         EXPECT_EQ(l.relay, "relayhost:443");
         EXPECT_TRUE(l.settings.redirect_drives);
         EXPECT_TRUE(l.settings.redirect_printers);
         EXPECT_FALSE(l.settings.redirect_ports);
         EXPECT_EQ(l.settings.server_name, "ts1") << "*getbest* is a flag line";
         EXPECT_TRUE(l.settings.ignore_global_registry);
       }},
      {"*DELETEME",
       {"*DELETEME", "ts1", "p", "d", "1"},
       [](Launch& l) {
         EXPECT_EQ(l.result, LaunchResult::kConnect);
         EXPECT_FALSE(fs::exists(l.file));
       }},
  };
  for (const Case& c : cases) {
    Launch l(c.lines);
    // Every yes/no question is answered yes, so no case ends on a refusal.
    l.answer_yes = true;
    EXPECT_EQ(l.Run(), LaunchResult::kConnect) << c.label << ": " << l.settings.pending_error;
    c.check(l);
    if (HasFailure()) ADD_FAILURE() << "in case: " << c.label;
    if (HasFailure()) break;
  }
}

TEST(LoadLaunchFileTest, MalformedFilesAndRefusedDocumentsEndTheLaunchWithAMessage) {
  struct Case {
    const char* label;
    std::vector<std::string> lines;
    std::string document;
    std::string_view message;
  };
  const Case cases[] = {
      {"nothing after the flag lines", {"*DRIVES"}, "", kMalformedLaunchFileMessage},
      {"empty file", {}, "", kMalformedLaunchFileMessage},
      {"direct form too short", {"ts1", "prog"}, "", kMalformedLaunchFileMessage},
      {"fixed form without bounds",
       {"ts1", "p", "d", "0", "0", "0"},
       "",
       kMalformedLaunchFileMessage},
      {"fixed form with a bound that is no number",
       {"ts1", "p", "d", "0", "0", "0", "wide", "480"},
       "",
       kMalformedLaunchFileMessage},
      {"best-server form without a key", {"*GETBEST*", "ts1"}, "", kMalformedLaunchFileMessage},
      {"document with a quote",
       {"ts1", "p \"%1\"", "d", "1"},
       "D:\\a\" & evil",
       kRefusedDocumentMessage},
      {"document with a line end", {"ts1", "p %1", "d", "1"}, "D:\\a\nb", kRefusedDocumentMessage},
  };
  for (const Case& c : cases) {
    Launch l(c.lines);
    // The document is checked before it replaces %1: a quote or a line end in it refuses the
    // launch.
    l.env.document = c.document;
    EXPECT_EQ(l.Run(), LaunchResult::kEnd) << c.label;
    EXPECT_TRUE(l.settings.end_launch) << c.label;
    EXPECT_EQ(l.settings.pending_error, c.message) << c.label;
  }
  // The file is removed before the run, so it cannot be read.
  Launch gone({});
  fs::remove(gone.file);
  EXPECT_EQ(gone.Run(), LaunchResult::kEnd);
  // A missing file ends the launch quietly: kEnd without end_launch and without a message.
  EXPECT_FALSE(gone.settings.end_launch) << "a missing file just ends";
}

// Sizes and ports that no launch asks for are damage, caught before anything is dialled.
TEST(LoadLaunchFileTest, OutOfRangeSizesAndPortsAreMalformed) {
  struct Case {
    const char* label;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"width 0", {"ts1", "p", "d", "0", "0", "0", "0", "480"}},
      {"height past 8192", {"ts1", "p", "d", "0", "0", "0", "640", "8193"}},
      {"a huge window", {"ts1", "p", "d", "0", "0", "0", "999999999", "999999999"}},
      {"relay port past 65535", {"*RELAY=TS1:78925", "ts1", "p", "d", "1"}},
      {"relay port -1", {"*RELAY=TS1:-1", "ts1", "p", "d", "1"}},
      {"relay port 0", {"*RELAY=TS1:0", "ts1", "p", "d", "1"}},
      {"relay port no number", {"*RELAY=TS1:https", "ts1", "p", "d", "1"}},
      {"server port 0", {"ts1:0", "p", "d", "1"}},
      {"server port 70000", {"ts1:70000", "p", "d", "1"}},
      {"server port -1", {"ts1:-1", "p", "d", "1"}},
      {"TLS server port past 65535", {"SSL:ts1:65536", "p", "d", "1"}},
  };
  for (const Case& c : cases) {
    Launch l(c.lines);
    EXPECT_EQ(l.Run(), LaunchResult::kEnd) << c.label;
    EXPECT_EQ(l.settings.pending_error, kMalformedLaunchFileMessage) << c.label;
    // No command was sent, so the damage was caught while parsing, before anything was dialled.
    EXPECT_TRUE(l.sent.empty()) << c.label;
  }
  // The bounds themselves are launches.
  for (const std::vector<std::string>& lines :
       {std::vector<std::string>{"ts1", "p", "d", "0", "0", "0", "1", "8192"},
        std::vector<std::string>{"*RELAY=TS1:65535", "ts1:1", "p", "d", "1"},
        std::vector<std::string>{"*RELAY=TS1:", "ts1", "p", "d", "1"}}) {
    Launch l(lines);
    EXPECT_EQ(l.Run(), LaunchResult::kConnect) << lines[0] << ": " << l.settings.pending_error;
  }
}

// The farm's answers name ports too: one outside the ports ends the launch.
TEST(LoadLaunchFileTest, AFarmReplyWithAPortOutsideThePortsEndsTheLaunch) {
  // Out-of-range ports in RELAY or BEST4 replies end the launch with "*ERR_SEND_CMD*".
  const std::pair<const char*, const char*> replies[] = {{"RELAY", "gate:78925"},
                                                         {"RELAY", "gate:-1"},
                                                         {"BEST4", "TS2:0,p,d,x"},
                                                         {"BEST4", "SSL:TS2:70000,p,d,x"}};
  for (const auto& [command, reply] : replies) {
    Launch l({"*GETBEST*", "srv1", "APP1"});
    l.replies[command] = reply;
    EXPECT_EQ(l.Run(), LaunchResult::kEnd) << reply;
    EXPECT_EQ(l.settings.pending_error, "*ERR_SEND_CMD*") << reply;
    // The relay callback is left with an empty address and port, shown as ":".
    EXPECT_EQ(l.relay, ":") << "no relay was set from " << reply;
  }
}

// A file larger than any launch file, with too many lines, or without end (/dev/zero) is
// damaged; it is not read whole into memory.
TEST(LoadLaunchFileTest, ALargeOrEndlessFileIsDamaged) {
  testing::TempDir dir;
  struct Case {
    const char* label;
    fs::path file;
    LaunchResult result;
    std::string error;
  };
  auto write = [&](const char* name, const std::string& text) {
    fs::path file = dir.path() / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  };
  const std::string launch = "ts1\r\np\r\nd\r\n1\r\n";
  const std::string damaged(kMalformedLaunchFileMessage);
  const Case cases[] = {
      {"a plain file", write("plain.tavik", launch), LaunchResult::kConnect, ""},
      {"empty lines past the line bound",
       write("lines.tavik", launch + std::string(kMaxLaunchFileLines, '\n')), LaunchResult::kEnd,
       damaged},
      {"just within the line bound",
       write("within.tavik", launch + std::string(kMaxLaunchFileLines - 4, '\n')),
       LaunchResult::kConnect, ""},
      {"a byte past 1 MiB",
       write("big.tavik", launch + std::string(kMaxLaunchFileBytes - launch.size() + 1, 'x')),
       LaunchResult::kEnd, damaged},
      // Not a regular file: not read at all, as a file that cannot be opened.
      {"/dev/zero", "/dev/zero", LaunchResult::kEnd, ""},
  };
  for (const Case& c : cases) {
    Launch l({});
    l.env.launch_file = c.file;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(l.Run(), c.result) << c.label;
    EXPECT_EQ(l.settings.pending_error, c.error) << c.label;
    // Ten seconds is far less than reading an endless file would take, so the size checks apply
    // while reading.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.label;
  }
}

TEST(LoadLaunchFileTest, ADocumentTakesThePlaceholderOrThePlaceholderIsCut) {
  // A document on a drive of the workstation, or below its root "/", as the session sees it.
  const std::pair<const char*, const char*> documents[] = {
      {"D:\\Docs\\a.doc", "\\\\tsclient\\D\\Docs\\a.doc"},
      {"/home/u1/report.txt", "\\\\tsclient\\home\\u1\\report.txt"},
      {"/report.txt", "\\\\tsclient\\report.txt"},
  };
  for (const auto& [document, mapped] : documents) {
    Launch with({"ts1", "C:\\Office\\word.exe \"%1\"", "d", "1"});
    with.env.document = document;
    ASSERT_EQ(with.Run(), LaunchResult::kConnect);
    EXPECT_EQ(with.settings.program_line, "C:\\Office\\word.exe \"" + std::string(mapped) + "\"");
  }
  Launch without({"ts1", "C:\\Office\\word.exe \"%1\"", "d", "1"});
  ASSERT_EQ(without.Run(), LaunchResult::kConnect);
  EXPECT_EQ(without.settings.program_line, "C:\\Office\\word.exe ")
      << "the quoted placeholder is cut";
}

TEST(LoadLaunchFileTest, NegotiatesTheBestServerInTheFarmsOrder) {
  Launch l({"*RELAY=relayhost:443", "*drives", "*GETBEST*", "srv1", "APP1", "ignored"});
  // With a server list, the negotiation starts with GETFILE for BRAX_SVR.TXT. The BEST4 command
  // carries the account's domain in upper case before the user.
  l.env.server_list = {"srv1", "ts2"};
  // DEVS "101" turns drives and ports on and printers off.
  l.replies["DEVS"] = "101";
  l.replies["BEST4"] = "SSL:TS2:443,C:\\App\\app.exe,C:\\App,Everyone,5";
  ASSERT_EQ(l.Run(), LaunchResult::kConnect) << l.settings.pending_error;
  const std::vector<std::string> want = {"srv1 GETFILEBRAX_SVR.TXT", "srv1 RELAYAPP1",
                                         "srv1 DEVSAPP1", "srv1 BEST4APP1|CORP\\alice",
                                         "srv1 WINDOW4APP1"};
  EXPECT_EQ(l.sent, want);
  EXPECT_EQ(l.relay, "relayhost:443");
  EXPECT_EQ(l.settings.server_name, "TS2");
  EXPECT_TRUE(l.settings.use_tls);
  // The TLS port comes from the BEST4 reply while rdp_port keeps its default.
  EXPECT_EQ(l.settings.tls_port, 443);
  EXPECT_EQ(l.settings.rdp_port, "3389");
  EXPECT_EQ(l.settings.program_line, "C:\\App\\app.exe");
  EXPECT_EQ(l.settings.working_directory, "C:\\App");
  EXPECT_TRUE(l.settings.redirect_drives);
  EXPECT_FALSE(l.settings.redirect_printers) << "DEVS overrides the flag lines";
  EXPECT_TRUE(l.settings.redirect_ports);
  EXPECT_TRUE(l.settings.seamless);
  EXPECT_TRUE(l.settings.farm_server);
  EXPECT_TRUE(l.dialogs.empty()) << "a farm server is not asked about redirection";
}

// A file of just its three lines: the lines grow while the server and the key are in use.
TEST(LoadLaunchFileTest, EveryCommandOfAThreeLineFileNamesItsServerAndKey) {
  // With the fixture's empty server list no GETFILE is sent. The long server name and key show
  // that no command is cut short.
  for (const std::vector<std::string>& lines :
       {std::vector<std::string>{"*GETBEST*", "srv1", "APP1"},
        std::vector<std::string>{"*GETBEST*", "a-farm-server-with-a-long-name",
                                 "AN-APPLICATION-WITH-A-LONG-REFERENCE"}}) {
    Launch l(lines);
    ASSERT_EQ(l.Run(), LaunchResult::kConnect) << l.settings.pending_error;
    const std::string& server = lines[1];
    const std::string& key = lines[2];
    const std::vector<std::string> want = {server + " RELAY" + key, server + " DEVS" + key,
                                           server + " BEST4" + key + "|CORP\\alice",
                                           server + " WINDOW4" + key};
    EXPECT_EQ(l.sent, want);
    EXPECT_TRUE(l.settings.seamless);
  }
}

TEST(LoadLaunchFileTest, FarmRepliesAsTheyCome) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> replies;
    LaunchResult result;
    std::function<void(Launch&)> check;
  };
  // A RELAY reply with a host before its colon sets the relay, and ":8443" sets nothing. An error
  // reply ends the launch with that text as pending_error. A one-character DEVS is ignored. BEST4
  // needs at least its program field, and "*NONE*" ends the launch with a warning instead of an
  // error. WINDOW4 "3" gives 1024x768, and an error reply gives 640x480.
  const Case cases[] = {
      {"relay reply sets the relay",
       {{"RELAY", "gate:8443"}},
       LaunchResult::kConnect,
       [](Launch& l) { EXPECT_EQ(l.relay, "gate:8443"); }},
      {"relay reply without a usable colon keeps the relay",
       {{"RELAY", ":8443"}},
       LaunchResult::kConnect,
       [](Launch& l) { EXPECT_EQ(l.settings.relay_address, ""); }},
      {"relay error ends the launch",
       {{"RELAY", "*ERR_INVALID_SHARED_KEY*"}},
       LaunchResult::kEnd,
       [](Launch& l) {
         EXPECT_EQ(l.settings.pending_error, "*ERR_INVALID_SHARED_KEY*");
         EXPECT_EQ(TranslatePendingError(l.settings.pending_error),
                   "The VPN shared key is not valid");
       }},
      {"DEVS of one character changes nothing",
       {{"DEVS", "1"}},
       LaunchResult::kConnect,
       [](Launch& l) { EXPECT_FALSE(l.settings.redirect_drives); }},
      {"BEST4 without a fourth field: no directory",
       {{"BEST4", "TS2,C:\\App\\app.exe,C:\\App"}},
       LaunchResult::kConnect,
       [](Launch& l) {
         EXPECT_EQ(l.settings.program_line, "C:\\App\\app.exe");
         EXPECT_EQ(l.settings.working_directory, "");
       }},
      {"BEST4 plain port is the RDP port",
       {{"BEST4", "TS2:3390,p,d,x"}},
       LaunchResult::kConnect,
       [](Launch& l) {
         EXPECT_EQ(l.settings.rdp_port, "3390");
         EXPECT_EQ(l.settings.tls_port, -1);
       }},
      {"BEST4 TLS with an empty port",
       {{"BEST4", "SSL:TS2:,p,d,x"}},
       LaunchResult::kConnect,
       [](Launch& l) {
         EXPECT_EQ(l.settings.server_name, "TS2");
         EXPECT_TRUE(l.settings.use_tls);
         EXPECT_EQ(l.settings.tls_port, -1);
       }},
      {"BEST4 of one field",
       {{"BEST4", "TS2"}},
       LaunchResult::kEnd,
       [](Launch& l) { EXPECT_EQ(l.settings.pending_error, "*ERR_SEND_CMD*"); }},
      {"BEST4 empty",
       {{"BEST4", ""}},
       LaunchResult::kEnd,
       [](Launch& l) { EXPECT_EQ(l.settings.pending_error, "*ERR_SEND_CMD*"); }},
      {"BEST4 none",
       {{"BEST4", "*NONE*"}},
       LaunchResult::kEnd,
       [](Launch& l) {
         EXPECT_TRUE(l.settings.end_launch);
         EXPECT_EQ(l.settings.pending_error, "");
         EXPECT_EQ(l.dialogs, std::vector<std::string>{
                                  "warning: " + std::string(kNoServerForApplicationMessage)});
       }},
      {"WINDOW4 3",
       {{"WINDOW4", "3"}},
       LaunchResult::kConnect,
       [](Launch& l) {
         EXPECT_FALSE(l.settings.seamless);
         EXPECT_EQ(l.settings.fixed, (WindowBounds{0, 0, 1024, 768}));
       }},
      {"WINDOW4 error gives 640x480",
       {{"WINDOW4", "*ERR_CONNECTING*"}},
       LaunchResult::kConnect,
       [](Launch& l) {
         EXPECT_EQ(l.settings.fixed, (WindowBounds{0, 0, 640, 480}));
       }},
  };
  for (const Case& c : cases) {
    Launch l({"*GETBEST*", "srv1", "APP1"});
    for (const auto& [k, v] : c.replies) l.replies[k] = v;
    EXPECT_EQ(l.Run(), c.result) << c.label;
    c.check(l);
    if (HasFailure()) ADD_FAILURE() << "in case: " << c.label;
    if (HasFailure()) break;
  }
}

TEST(LoadLaunchFileTest, NoServerAnswersEndsAtOnce) {
  Launch l({"*GETBEST*", "srv1", "APP1"});
  l.env.server_list = {"srv1", "srv2"};
  // Every server answers GETFILE with a connection error.
  l.replies["GETFILE"] = "*ERR_CONNECTING*";
  EXPECT_EQ(l.Run(), LaunchResult::kExitNow);
  EXPECT_EQ(l.dialogs, std::vector<std::string>{"error: " + std::string(kNoServersMessage)});
  // The named server first, then the whole list in its order.
  const std::vector<std::string> want = {"srv1 GETFILEBRAX_SVR.TXT", "srv1 GETFILEBRAX_SVR.TXT",
                                         "srv2 GETFILEBRAX_SVR.TXT"};
  EXPECT_EQ(l.sent, want);
}

TEST(LoadLaunchFileTest, TheCachedPasswordGoesOnlyToTheFarmsServers) {
  struct Case {
    const char* label;
    std::vector<std::string> lines;
    std::vector<std::string> server_list;
    std::string best4;  // empty: the fixture's reply, which names TS2
    SessionCredentials want;
    bool asked_about_devices;
  };
  // The cached password goes only to a server of the list, matched across letter case and
  // regardless of a port or a TLS prefix. An empty list or a host outside it gets an empty
  // password. A direct host outside the list also brings a device question, and the "no" answer
  // turns drives off. Hidden credentials of the file itself are used as they stand.
  const Case cases[] = {
      {"BEST4's server of the list, in other letter case",
       {"*GETBEST*", "srv1", "APP1"},
       {"srv1", "ts2"},
       "",
       {"alice", "corp", "cached"},
       false},
      {"BEST4's server with an empty list",
       {"*GETBEST*", "srv1", "APP1"},
       {},
       "",
       {"alice", "corp", ""},
       false},
      {"BEST4 names a host outside the list",
       {"*GETBEST*", "srv1", "APP1"},
       {"srv1"},
       "",
       {"alice", "corp", ""},
       false},
      {"BEST4 names an alternate name with a TLS port",
       {"*GETBEST*", "srv1", "APP1"},
       {"srv1", "ts2", "alt2.farm"},
       "SSL:ALT2.farm:443,p,d,x",
       {"alice", "corp", "cached"},
       false},
      {"in the server list",
       {"*DRIVES", "TS1", "p", "d", "1"},
       {"ts1", "ts2"},
       "",
       {"alice", "corp", "cached"},
       false},
      {"any other host",
       {"*DRIVES", "evil.example", "p", "d", "1"},
       {"ts1"},
       "",
       {"alice", "corp", ""},
       true},
      {"a port does not make it another host",
       {"ts2:3390", "p", "d", "1"},
       {"ts1", "ts2"},
       "",
       {"alice", "corp", "cached"},
       false},
      {"hidden credentials of the file itself",
       {"evil.example", "p", "d", "1", Hide("bob\\CORP"), Hide("pw")},
       {},
       "",
       {"bob", "CORP", "pw"},
       false},
  };
  for (const Case& c : cases) {
    Launch l(c.lines);
    l.env.server_list = c.server_list;
    if (!c.best4.empty()) l.replies["BEST4"] = c.best4;
    l.answer_yes = false;
    ASSERT_EQ(l.Run(), LaunchResult::kConnect) << c.label << ": " << l.settings.pending_error;
    EXPECT_EQ(ChooseCredentials(l.settings, l.env.account, [] { return "cached"; }), c.want)
        << c.label;
    EXPECT_EQ(!l.dialogs.empty(), c.asked_about_devices) << c.label;
    if (c.asked_about_devices) {
      EXPECT_FALSE(l.settings.redirect_drives) << "the user said no";
    }
  }
}

// A file that names a host outside the list does not get to negotiate: its answers would choose
// the relay and the server, which then counted as the farm's.
TEST(LoadLaunchFileTest, AHostOnlyTheFileNamesIsNotAsked) {
  Launch l({"*GETBEST*", "evil.example", "APP1"});
  l.env.server_list = {"srv1", "TS2"};
  // The negotiation goes to the list's first server rather than the host the file names, so TS2 of
  // the reply counts as the farm's and gets the cached password.
  ASSERT_EQ(l.Run(), LaunchResult::kConnect) << l.settings.pending_error;
  const std::vector<std::string> want = {"srv1 GETFILEBRAX_SVR.TXT", "srv1 RELAYAPP1",
                                         "srv1 DEVSAPP1", "srv1 BEST4APP1|CORP\\alice",
                                         "srv1 WINDOW4APP1"};
  EXPECT_EQ(l.sent, want);
  EXPECT_EQ(ChooseCredentials(l.settings, l.env.account, [] { return "cached"; }).password,
            "cached");
}

TEST(LoadLaunchFileTest, LargeDesktopsAndSessionReuse) {
  {
    Launch l({"ts1", "p", "d", "1"});
    // Two 1280x1024 monitors keep seamless on monitor 0 alone. The notice's ticked box suppresses
    // "singlemonitor" for later launches.
    l.env.monitors = {{0, 0, 1280, 1024}, {1280, 0, 1280, 1024}};
    l.tick_box = true;
    ASSERT_EQ(l.Run(), LaunchResult::kConnect);
    EXPECT_TRUE(l.settings.seamless);
    EXPECT_EQ(l.settings.single_monitor_width, 1280);
    EXPECT_EQ(l.settings.single_monitor_height, 1024);
    EXPECT_EQ(l.dialogs, std::vector<std::string>{"notice: " + SingleMonitorNotice({})});
    EXPECT_TRUE(l.suppressed.count("singlemonitor"));
  }
  {
    Launch l({"ts1", "p", "d", "1"});
    l.env.monitors = {{0, 0, 1600, 1200}};
    // A 1600x1200 monitor turns seamless into a fixed 1280x1024 window, and the suppressed
    // "bigscreen" notice is not shown.
    l.suppressed.insert("bigscreen");
    ASSERT_EQ(l.Run(), LaunchResult::kConnect);
    EXPECT_FALSE(l.settings.seamless);
    EXPECT_EQ(l.settings.fixed, (WindowBounds{0, 0, 1280, 1024}));
    EXPECT_TRUE(l.dialogs.empty()) << "a suppressed notice is not shown";
  }
  {
    Launch l({"ts1", "p", "d", "1"});
    std::string queued;
    // When a session on ts1 already exists, program and directory go to the queue and the launch
    // ends without an error.
    l.env.session_exists = [](const std::string& s) { return s == "ts1"; };
    l.env.queue_start = [&](const std::string& p, const std::string& d) { queued = p + "|" + d; };
    EXPECT_EQ(l.Run(), LaunchResult::kEnd);
    EXPECT_EQ(queued, "p|d");
    EXPECT_TRUE(l.settings.end_launch);
    EXPECT_EQ(l.settings.pending_error, "");
  }
}

TEST(LaunchWindowTest, EachFixedModeHasItsSize) {
  struct Case {
    farm::WindowMode mode;
    WindowBounds size;
  };
  const Case cases[] = {
      {farm::WindowMode::k640x480, {0, 0, 640, 480}},
      {farm::WindowMode::k800x600, {0, 0, 800, 600}},
      {farm::WindowMode::k1024x768, {0, 0, 1024, 768}},
      {farm::WindowMode::k1280x1024, {0, 0, 1280, 1024}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FixedWindowSize(c.mode), c.size) << static_cast<int>(c.mode);
  }
}

TEST(LaunchWindowTest, EachWindow4ReplyGivesItsWindow) {
  struct Case {
    std::string reply;
    LaunchWindow window;
  };
  // Only the exact replies "0" to "4" pick a mode. "00", an error reply and an empty reply all
  // give 640x480.
  const Case cases[] = {
      {"0", {true, {}}},
      {"1", {false, {0, 0, 640, 480}}},
      {"2", {false, {0, 0, 800, 600}}},
      {"3", {false, {0, 0, 1024, 768}}},
      {"4", {false, {0, 0, 1280, 1024}}},
      {"00", {false, {0, 0, 640, 480}}},
      {"*ERR_CONNECTING*", {false, {0, 0, 640, 480}}},
      {"", {false, {0, 0, 640, 480}}},
  };
  for (const Case& c : cases) {
    const LaunchWindow window = WindowForMode(farm::ParseWindow4Reply(c.reply));
    EXPECT_EQ(window, c.window) << "reply \"" << c.reply << "\"";
  }
}

TEST(LaunchWindowTest, FitsTheWindowToTheDesktop) {
  struct Case {
    const char* label;
    LaunchWindow asked;
    WindowBounds desktop, monitor0;
    SeamlessLimits limits;
    LaunchWindow window;
    WindowBounds bounds;
    int single_width, single_height;
    std::string_view notice;
  };
  const LaunchWindow seamless{true, {}};
  const LaunchWindow fixed{false, {10, 20, 800, 600}};
  // The default limits are 1280x1024: seamless within them keeps its mode, and 32 pixels
  // (kTaskbarStrip) come off the desktop height, even with no monitors, giving -32. A monitor 0
  // past the limits becomes a fixed window clipped to them, so 1600x900 becomes 1280x900. Two
  // monitors that each fit stay seamless over the whole desktop and record monitor 0's size.
  const Case cases[] = {
      {"seamless within the limits takes the desktop less the task bar's strip",
       seamless,
       {0, 0, 1024, 768},
       {0, 0, 1024, 768},
       {},
       seamless,
       {0, 0, 1024, 736},
       -1,
       -1,
       ""},
      {"seamless on the limits themselves",
       seamless,
       {0, 0, 1280, 1024},
       {0, 0, 1280, 1024},
       {},
       seamless,
       {0, 0, 1280, 992},
       -1,
       -1,
       ""},
      {"two monitors within the limits each: monitor 0 alone",
       seamless,
       {-1024, 0, 2304, 1024},
       {0, 0, 1280, 1024},
       {},
       seamless,
       {-1024, 0, 2304, 992},
       1280,
       1024,
       kSingleMonitorQuestion},
      {"monitor 0 past the limits: a fixed window within them",
       seamless,
       {0, 0, 1600, 900},
       {0, 0, 1600, 900},
       {},
       {false, {0, 0, 1280, 900}},
       {0, 0, 1280, 900},
       -1,
       -1,
       kBigScreenQuestion},
      {"the machine's own limits",
       seamless,
       {0, 0, 1024, 768},
       {0, 0, 1024, 768},
       {800, 600},
       {false, {0, 0, 800, 600}},
       {0, 0, 800, 600},
       -1,
       -1,
       kBigScreenQuestion},
      {"a fixed window stays as asked",
       fixed,
       {0, 0, 3840, 2160},
       {0, 0, 3840, 2160},
       {},
       fixed,
       {10, 20, 800, 600},
       -1,
       -1,
       ""},
      {"no monitors", seamless, {}, {}, {}, seamless, {0, 0, 0, -kTaskbarStrip}, -1, -1, ""},
  };
  for (const Case& c : cases) {
    const DesktopFit fit = FitToDesktop(c.asked, c.desktop, c.monitor0, c.limits);
    EXPECT_EQ(fit.window, c.window) << c.label;
    EXPECT_EQ(fit.bounds, c.bounds) << c.label;
    EXPECT_EQ(fit.single_monitor_width, c.single_width) << c.label;
    EXPECT_EQ(fit.single_monitor_height, c.single_height) << c.label;
    EXPECT_EQ(fit.notice, c.notice) << c.label;
  }
}

TEST(LaunchWindowTest, TheDesktopHoldsEveryMonitor) {
  struct Case {
    const char* label;
    std::vector<WindowBounds> monitors;
    WindowBounds desktop;
  };
  // The desktop is the union of all monitors: stacked 800x600 and 1024x768 give width 1024 and
  // height 600+768 = 1368. A monitor left of the primary moves the left edge to -1024, for a width
  // of 1024+1280 = 2304.
  const Case cases[] = {
      {"none", {}, {0, 0, 0, 0}},
      {"one", {{0, 0, 1920, 1080}}, {0, 0, 1920, 1080}},
      {"side by side", {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, {0, 0, 3200, 1080}},
      {"left of the primary",
       {{0, 0, 1280, 1024}, {-1024, 200, 1024, 768}},
       {-1024, 0, 2304, 1024}},
      {"stacked", {{0, 0, 800, 600}, {0, 600, 1024, 768}}, {0, 0, 1024, 1368}},
  };
  for (const Case& c : cases) EXPECT_EQ(DesktopBounds(c.monitors), c.desktop) << c.label;
}

}  // namespace
}  // namespace kavu::client
