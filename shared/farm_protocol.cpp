/*
 * Builds the request lines of the farm command protocol, reads its replies and rewrites lines for
 * logs. Each request is its command word with the argument appended directly by WordAnd; callers
 * add the line end themselves or through WorkstationLine. The parsers turn a reply into a struct
 * or an optional. ParseBest4Reply refuses the failure texts that begin with "*". LoggableLine
 * hides logon payloads, join MACs and relay secrets, and recurses into relayed requests.
 */
#include "shared/farm_protocol.h"

#include <algorithm>
#include <cctype>

#include "platform/net/tcp_probe_pinger.h"
#include "platform/protect/data_protection.h"
#include "shared/mycrypt.h"

namespace kavu::farm {

// Where ICMP cannot be sent, the platform probes a peer on the port the farm listens on.
static_assert(kFarmCommandPort == platform::kFarmProbePort);

namespace {

constexpr std::string_view kHidden = "<hidden>";

std::string Upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string WordAnd(std::string_view word, std::string_view argument) {
  std::string line;
  line.reserve(word.size() + argument.size());
  // No separator is added: the argument starts right after the word.
  line.append(word).append(argument);
  return line;
}

// Always returns at least one field: "" gives one empty field, "a,,b" gives "a", "" and "b". The
// views point into `text` and live only as long as its buffer.
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

std::string Hide(std::string_view shown, HiddenPart hidden) {
  return hidden == HiddenPart::kMarked ? std::string(shown) + std::string(kHidden)
                                       : std::string(shown);
}

}  // namespace

std::string WorkstationLine(std::string_view request) {
  std::string line(request);
  line += kWorkstationLineEnd;
  return line;
}

std::string SrvLoadRequest() { return std::string(kSrvLoad); }

std::string AppLoadRequest(std::string_view reference_and_account) {
  return std::string(reference_and_account);
}

std::string XtnListRequest(std::string_view user, std::string_view domain) {
  // User "bob" and domain "corp" give "XTNLIST|bob\corp".
  return WordAnd(kXtnList, "|" + std::string(user) + "\\" + std::string(domain));
}

std::string Best4Request(std::string_view reference, std::string_view user,
                         std::string_view domain) {
  // Only the domain is upper-cased: reference "7", user "bob" and domain "corp" give
  // "BEST47|CORP\bob".
  return WordAnd(kBest4, std::string(reference) + "|" + Upper(domain) + "\\" + std::string(user));
}

std::string RelayRequest(std::string_view reference) { return WordAnd(kRelay, reference); }

std::string DevsRequest(std::string_view reference) { return WordAnd(kDevs, reference); }

std::string Window4Request(std::string_view reference) { return WordAnd(kWindow4, reference); }

std::string GetConfRequest() { return std::string(kGetConf); }

std::string GetFileRequest(std::string_view file_name) { return WordAnd(kGetFile, file_name); }

std::string AddSvrRequest(std::string_view signed_argument) {
  return WordAnd(kAddSvr, signed_argument);
}

std::string DoAppRequest(std::string_view user, std::string_view domain,
                         std::string_view password) {
  std::string payload =
      std::string(user) + "|" + std::string(domain) + "|" + std::string(password) + "|";
  // Scramble reads the plain payload before the wipe; only its scrambled text reaches the returned
  // line.
  std::string line = WordAnd(kDoApp, Scramble(kDefaultFarmLogonKey, payload));
  platform::WipeString(payload);
  return line;
}

std::string RelayCommandLine(std::string_view secret, std::string_view request) {
  // Secret "s" and request "DEVS7" give "+s|DEVS7", with no line end added here.
  std::string line = "+";
  line.append(secret).append("|").append(request);
  return line;
}

std::string RelayCheckLine(std::string_view secret) { return "^" + std::string(secret); }

bool IsFailureReply(std::string_view reply) { return reply.starts_with('*'); }

std::optional<BestServerReply> ParseBest4Reply(std::string_view reply) {
  if (IsFailureReply(reply)) return std::nullopt;
  std::vector<std::string_view> fields = SplitCommas(reply);
  // A reply without a second field, or with an empty server, is no answer.
  if (fields.size() < 2 || fields[0].empty()) return std::nullopt;
  BestServerReply out;
  out.server = std::string(fields[0]);
  out.program_line = std::string(fields[1]);
  // The directory is taken up to the next comma, so it is empty when none follows.
  if (fields.size() >= 4) out.working_directory = std::string(fields[2]);
  return out;
}

std::optional<DeviceRedirection> ParseDevsReply(std::string_view reply) {
  if (reply.size() != 3) return std::nullopt;
  // Any character but "1" is off: "101" turns drives and ports on and printers off.
  return DeviceRedirection{reply[0] == '1', reply[1] == '1', reply[2] == '1'};
}

std::optional<RelayReply> ParseRelayReply(std::string_view reply) {
  // The first colon splits, so "relay:443" gives port "443" and "relay:1:2" gives port "1:2".
  size_t colon = reply.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return RelayReply{std::string(reply.substr(0, colon)), std::string(reply.substr(colon + 1))};
}

WindowMode ParseWindow4Reply(std::string_view reply) {
  // Only the exact reply "0" is seamless; "05" reaches the switch, where '0' falls to the default.
  if (reply == "0") return WindowMode::kSeamless;
  // Only the first character counts, so "3x" is 1024x768; an empty reply is read as '1', which
  // lands on the default.
  switch (reply.empty() ? '1' : reply[0]) {
    case '2':
      return WindowMode::k800x600;
    case '3':
      return WindowMode::k1024x768;
    case '4':
      return WindowMode::k1280x1024;
    default:
      return WindowMode::k640x480;
  }
}

std::vector<std::string> SplitFileReply(std::string_view reply) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each search starts after the previous separator; two ESCs in a row give an empty line, so "a",
  // ESC, ESC, "b" splits into "a", "" and "b".
  for (size_t pos = reply.find(kFileLineSeparator); pos != std::string_view::npos;
       pos = reply.find(kFileLineSeparator, start)) {
    lines.emplace_back(reply.substr(start, pos - start));
    start = pos + 1;
  }
  // Text after the last separator is the final line; a trailing ESC adds no empty line.
  if (start < reply.size()) lines.emplace_back(reply.substr(start));
  return lines;
}

std::string LoggableLine(std::string_view line, HiddenPart hidden) {
  // Everything after the word is the scrambled logon payload and is dropped; kLeftOut shows the
  // bare word.
  if (line.starts_with(kDoApp)) {
    return hidden == HiddenPart::kMarked ? std::string(kDoApp) + " " + std::string(kHidden)
                                         : std::string(kDoApp);
  }
  // A join's signature stays out of the log: whoever reads it could not replay it, but it is
  // the sender's proof all the same.
  if (line.starts_with(kAddSvr)) {
    size_t bar = line.rfind('|');
    // Kept up to and including the last bar, so "ADDSVRs1|42|ff" logs as "ADDSVRs1|42|<hidden>".
    if (bar != std::string_view::npos) return Hide(line.substr(0, bar + 1), hidden);
  }
  // A check line is all secret, so only its "^" remains.
  if (line.starts_with('^')) return Hide("^", hidden);
  if (line.starts_with('+')) {
    size_t bar = line.find('|');
    // Without a bar the whole rest may be secret, so only "+" shows.
    if (bar == std::string_view::npos) return Hide("+", hidden);
    // The relayed request goes back through LoggableLine, so "+s|DOAPP…" logs as "+<hidden>|DOAPP
    // <hidden>", or as "+|DOAPP" with kLeftOut.
    return Hide("+", hidden) + "|" + LoggableLine(line.substr(bar + 1), hidden);
  }
  return std::string(line);
}

}  // namespace kavu::farm
