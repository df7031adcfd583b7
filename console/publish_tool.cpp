/*
 * Turns the tool's arguments into a request and replays it through ApplicationEditor as an
 * administrator would fill in the window. Parse builds a Request, or returns a reason when the
 * arguments do not make one. PublishApplication then opens a new application, ticks and fills in
 * each named host, sets the remaining fields and applies. Only after a successful Apply is the
 * editor's reference written to `out`. The exit status is 2 for bad arguments, 1 when the editor
 * refuses or a host is unknown, and 0 on success.
 */
#include "console/publish_tool.h"

#include <optional>
#include <ostream>

#include "platform/base/text.h"
#include "shared/farm_files.h"

namespace kavu::pellow {
namespace {

// One --host group; max_sessions stays 0 when no fourth value follows.
struct Host {
  std::string server;
  std::string command_line;
  std::string directory;
  int max_sessions = 0;
};

// Empty strings, an empty optional and empty lists mean the editor's own value is left as it is.
struct Request {
  std::string program;
  std::string description;
  std::string group;
  std::vector<Host> hosts;
  std::string balance;
  std::optional<int> window;
  bool tls = false;
  std::string relay;
  std::string devices;
  std::vector<std::string> extensions;
};

// True only for exactly `count` characters, each '0' or '1': "01100" with count 5 is true, while
// "0110" and "01120" are false.
bool Flags(const std::string& text, size_t count) {
  return text.size() == count && text.find_first_not_of("01") == std::string::npos;
}

// nullopt with `why` set when the arguments do not make a request.
std::optional<Request> Parse(const std::vector<std::string>& args, std::string* why) {
  Request r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // True when at least n more arguments follow position i; with 7 arguments and i = 3, value(3)
    // holds because 3 + 3 < 7.
    auto value = [&](size_t n) { return i + n < args.size(); };
    if (a == "--program" && value(1)) {
      r.program = args[++i];
    } else if (a == "--description" && value(1)) {
      r.description = args[++i];
    } else if (a == "--group" && value(1)) {
      r.group = args[++i];
    } else if (a == "--host" && value(3)) {
      Host host{args[i + 1], args[i + 2], args[i + 3]};
      i += 3;
      // The session limit is optional: "--host S C D --tls" leaves max_sessions at 0, and --tls is
      // read as the next flag.
      if (value(1) && !args[i + 1].starts_with("--")) {
        auto max = ParseWholeNumber(args[++i]);
        if (!max || *max < 0) {
          *why = "--host: the session limit is not a number";
          return std::nullopt;
        }
        // Capped at 1 << 20 (1048576), so the cast to int cannot overflow.
        host.max_sessions = static_cast<int>(std::min<int64_t>(*max, 1 << 20));
      }
      r.hosts.push_back(std::move(host));
    } else if (a == "--balance" && value(1) && Flags(args[i + 1], 5)) {
      r.balance = args[++i];
    } else if (a == "--window" && value(1) && ParseWholeNumber(args[i + 1])) {
      r.window = static_cast<int>(*ParseWholeNumber(args[++i]));
    } else if (a == "--tls") {
      r.tls = true;
    } else if (a == "--relay" && value(1)) {
      r.relay = args[++i];
    } else if (a == "--devices" && value(1) && Flags(args[i + 1], 3)) {
      r.devices = args[++i];
    } else if (a == "--extension" && value(1)) {
      r.extensions.push_back(args[++i]);
    } else {
      *why = "unknown or incomplete argument: " + a;
      return std::nullopt;
    }
  }
  // A flag given with an empty value counts as missing here.
  if (r.program.empty() || r.description.empty()) {
    *why = "--program and --description are needed";
    return std::nullopt;
  }
  return r;
}

}  // namespace

int PublishApplication(const std::vector<std::string>& args, PublisherConsole& console,
                       const ApplicationEditor::IconReader& icon_from_file, std::ostream& out,
                       std::ostream& err) {
  std::string why;
  std::optional<Request> request = Parse(args, &why);
  if (!request) {
    err << "pellow-publish: " << why << "\n";
    return 2;
  }
  ApplicationEditor editor(console, icon_from_file);
  if (!editor.NewApplication(request->program)) return 1;
  if (!request->hosts.empty()) {
    // Every server is unticked first, so only the hosts named on the command line end up ticked.
    for (size_t i = 0; i < editor.servers().size(); ++i) editor.SetTicked(i, false);
    for (const Host& host : request->hosts) {
      std::optional<size_t> index;
      for (size_t i = 0; i < editor.servers().size(); ++i) {
        // The comparison ignores case; when two rows match, the last one wins.
        if (platform::EqualsNoCase(editor.servers()[i], host.server)) index = i;
      }
      if (!index) {
        err << "pellow-publish: " << host.server << " is not in the farm's server list\n";
        return 1;
      }
      editor.SetTicked(*index, true);
      editor.ClickServer(*index);
      editor.SetCommandLine(host.command_line);
      editor.SetDirectory(host.directory);
      editor.SetMaxSessions(host.max_sessions);
    }
  }
  editor.SetDescription(request->description);
  if (!request->group.empty()) editor.SetGroup(request->group);
  for (size_t k = 0; k < request->balance.size(); ++k) {
    // Position k of the string sets Balancing value k: "01100" turns on 1 and 2 and turns off 0, 3
    // and 4.
    editor.SetBalancing(static_cast<Balancing>(k), request->balance[k] == '1');
  }
  if (request->window) editor.SetWindowMode(*request->window);
  if (request->tls) editor.SetForceTls(true);
  if (!request->relay.empty()) editor.SetRelay(request->relay);
  for (size_t d = 0; d < request->devices.size(); ++d) {
    // Same scheme as balancing: character d of "100" sets device d, so only device 0 is on.
    editor.SetDevice(d, request->devices[d] == '1');
  }
  for (const std::string& extension : request->extensions) editor.AddExtension(extension);
  // The editor reports its own refusal through the console's prompts, which go to stderr.
  if (!editor.Apply()) return 1;
  out << editor.reference() << "\n";
  return 0;
}

}  // namespace kavu::pellow
