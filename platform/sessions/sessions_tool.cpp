/*
 * Runs the kavu-sessions command line against one machine's session table. Once OpenToolMachine
 * has opened the machine, the first remaining word picks list, add, set-state or remove. Listing
 * prints one tab-separated line per session and fails only when the table cannot be read. Every
 * other command needs a numeric id as its second word; the table's refusal becomes exit code 1,
 * and a malformed command line prints the usage and exits with 2.
 */
#include "platform/sessions/sessions_tool.h"

#include <charconv>
#include <optional>

#include "platform/machine/machine.h"
#include "platform/sessions/session_table.h"

namespace kavu::platform {

namespace {

constexpr char kUsage[] =
    "usage: kavu-sessions [--root DIR] list | add ID [--state S] [--user U] [--domain D]"
    " [--client-name N] [--client-address A] [--program P] [--directory W] |"
    " set-state ID STATE | remove ID\n";

// Accepts only a whole unsigned decimal that fits in 32 bits: "12" gives 12, while "12x" (trailing
// text), "-1", "4294967296" (out of range) and "" all give nullopt.
std::optional<uint32_t> ParseId(const std::string& text) {
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

}  // namespace

int RunSessionsTool(const std::vector<std::string>& args_in, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = args_in;
  int exit_code = 0;
  std::optional<Machine> machine = OpenToolMachine(&args, "kavu-sessions", kUsage, err, &exit_code);
  if (!machine) return exit_code;
  std::string error;
  SessionTable table(*machine);
  const std::string& command = args[0];

  if (command == "list" && args.size() == 1) {
    bool ok = true;
    for (const SessionInfo& s : table.List(&ok)) {
      out << s.id << "\t" << ConnectStateName(s.state) << "\t" << s.user << "\t" << s.domain << "\t"
          << s.client_name << "\t" << s.client_address << "\t" << s.initial_program << "\t"
          << s.working_directory << "\n";
    }
    // `ok` is checked only after whatever List returned has been printed; an unreadable table then
    // exits 1, naming its file.
    if (!ok) {
      err << "kavu-sessions: cannot read " << table.File().string() << "\n";
      return 1;
    }
    return 0;
  }

  // A missing or non-numeric id is a usage error before the command name is checked, so
  // "frobnicate x" also exits 2.
  std::optional<uint32_t> id = args.size() >= 2 ? ParseId(args[1]) : std::nullopt;
  if (!id) {
    err << kUsage;
    return 2;
  }
  bool ok = false;
  if (command == "add") {
    SessionInfo info;
    info.id = *id;
    // Options after the id come as flag/value pairs, so a last flag without its value is a usage
    // error. A repeated flag overwrites the earlier value, and unset fields keep SessionInfo's
    // defaults, such as state Active.
    for (size_t i = 2; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) {
        err << kUsage;
        return 2;
      }
      const std::string& flag = args[i];
      const std::string& value = args[i + 1];
      if (flag == "--state") {
        std::optional<ConnectState> state = ParseConnectState(value);
        if (!state) {
          err << "kavu-sessions: unknown state " << value << "\n";
          return 2;
        }
        info.state = *state;
      } else if (flag == "--user") {
        info.user = value;
      } else if (flag == "--domain") {
        info.domain = value;
      } else if (flag == "--client-name") {
        info.client_name = value;
      } else if (flag == "--client-address") {
        info.client_address = value;
      } else if (flag == "--program") {
        info.initial_program = value;
      } else if (flag == "--directory") {
        info.working_directory = value;
      } else {
        err << kUsage;
        return 2;
      }
    }
    ok = table.Put(info, &error);
  } else if (command == "set-state" && args.size() == 3) {
    std::optional<ConnectState> state = ParseConnectState(args[2]);
    if (!state) {
      err << "kavu-sessions: unknown state " << args[2] << "\n";
      return 2;
    }
    ok = table.SetState(*id, *state, &error);
  } else if (command == "remove" && args.size() == 2) {
    ok = table.Remove(*id, &error);
  } else {
    err << kUsage;
    return 2;
  }
  if (!ok) {
    err << "kavu-sessions: " << error << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kavu::platform
