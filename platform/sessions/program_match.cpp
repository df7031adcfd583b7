/*
 * Reads what a process runs from /proc (the target of its exe link and the first arguments of its
 * cmdline) and decides whether that is a given program. FromCommandLine resolves the command once:
 * its file through every link, that file's program name and, for a script, the interpreter its
 * "#!" line runs. Matching then only compares a ProcessImage from ReadProcessImage with these
 * stored paths and names. A recorded started process matches on its own, and its start time is
 * checked again on each call so that a later process reusing the pid is not counted.
 */
#include "platform/sessions/program_match.h"

#include <array>
#include <fstream>

#include "platform/perfdata/program_name.h"
#include "platform/services/service_status.h"
#include "platform/sessions/session_program.h"

namespace kavu::platform {

namespace {

namespace fs = std::filesystem;

// Three arguments cover argv[0], one interpreter option and the script path, which are all that
// RunsScript looks at.
constexpr size_t kArgsKept = 3;
constexpr std::streamsize kCommandLineRead = 4096;
// A "#!" line longer than this is taken as cut at the end of the buffer, since no newline is then
// found.
constexpr std::streamsize kScriptLineRead = 256;

std::string ProcPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The file a path names once every link on its way is followed; empty when there is none.
fs::path Resolved(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports a missing file instead of throwing, and a missing file comes
  // back as an empty path.
  fs::path real = fs::canonical(path, ec);
  return ec ? fs::path() : real;
}

// What runs a script: the interpreter of its "#!" line, the program that "env" looks up for
// it; empty when `file` is no script.
fs::path ScriptInterpreter(const Machine& machine, const fs::path& file) {
  // A file that cannot be opened reads zero bytes and so counts as no script.
  std::ifstream in(file, std::ios::binary);
  std::array<char, kScriptLineRead> buffer{};
  in.read(buffer.data(), buffer.size());
  std::string_view head(buffer.data(), static_cast<size_t>(in.gcount()));
  if (!head.starts_with("#!")) return {};
  head.remove_prefix(2);
  head = head.substr(0, head.find('\n'));
  std::vector<std::string> words = SplitCommandLine(head);
  if (words.empty()) return {};
  fs::path interpreter = words[0];
  // For "#!/usr/bin/env python3" the words are ["/usr/bin/env", "python3"], and python3 is looked
  // up as a command line would be. With an option after env, such as "-S", env itself is what is
  // resolved.
  if (interpreter.filename() == "env" && words.size() > 1 && !words[1].starts_with('-')) {
    std::string error;
    std::optional<std::vector<std::string>> argv = ResolveCommandLine(machine, words[1], &error);
    if (!argv) return {};
    interpreter = (*argv)[0];
  }
  return Resolved(interpreter);
}

}  // namespace

std::optional<StartedProcess> StartedProcessOf(pid_t pid) {
  std::optional<uint64_t> start = ProcessStartTime(pid);
  if (!start) return std::nullopt;
  return StartedProcess{pid, *start};
}

std::optional<ProcessImage> ReadProcessImage(pid_t pid) {
  std::error_code ec;
  // A process whose exe link cannot be read gives no image at all, so it is never matched on its
  // arguments alone.
  fs::path exe = fs::read_symlink(ProcPath(pid, "exe"), ec);
  if (ec) return std::nullopt;
  ProcessImage image;
  image.pid = pid;
  image.executable = exe.string();
  std::ifstream in(ProcPath(pid, "cmdline"), std::ios::binary);
  std::array<char, kCommandLineRead> buffer{};
  in.read(buffer.data(), buffer.size());
  std::string_view text(buffer.data(), static_cast<size_t>(in.gcount()));
  // "python3\0-u\0app.py\0x\0" gives ["python3", "-u", "app.py"]. A last piece with no closing NUL
  // is kept whole through the npos branch.
  while (!text.empty() && image.args.size() < kArgsKept) {
    size_t end = text.find('\0');
    image.args.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return image;
}

std::optional<std::string> ProcessProgramName(pid_t pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(ProcPath(pid, "exe"), ec);
  if (ec) return std::nullopt;
  return ProgramNameFromPath(exe.string());
}

ProgramMatch ProgramMatch::FromCommandLine(const Machine& machine, std::string_view command_line) {
  ProgramMatch match;
  match.by_command_ = true;
  // The name comes from the command as written, so it is set even when resolution below fails.
  match.name_ = ProgramNameFromPath(ProgramFromCommandLine(command_line));
  std::string error;
  std::optional<std::vector<std::string>> argv =
      ResolveCommandLine(machine, std::string(command_line), &error);
  if (argv) match.target_ = Resolved((*argv)[0]);
  // Without a target there is no target name or interpreter, and matching falls back to names
  // only.
  if (match.target_.empty()) return match;
  match.target_name_ = ProgramNameFromPath(match.target_.filename().string());
  match.interpreter_ = ScriptInterpreter(machine, match.target_);
  return match;
}

ProgramMatch ProgramMatch::FromName(std::string name) {
  ProgramMatch match;
  match.name_ = std::move(name);
  return match;
}

bool ProgramMatch::Matches(const ProcessImage& process) const {
  return IsStartedProcess(process) || MatchesProgram(process);
}

bool ProgramMatch::MatchesOnlyAsStarted(const ProcessImage& process) const {
  // True when the pid is still the started process but it no longer looks like the program, for
  // example after a wrapper exec'd something else.
  return IsStartedProcess(process) && !MatchesProgram(process);
}

bool ProgramMatch::MatchesProgram(const ProcessImage& process) const {
  // With a resolved target, only that exact path matches the executable; the bare name is compared
  // only when nothing was found.
  if (!target_.empty()) {
    if (process.executable == target_.native()) return true;
  } else if (ProgramNameFromPath(process.executable) == name_) {
    return true;
  }
  // A match made by FromName stops here: it never looks at argv[0] or scripts.
  if (!by_command_) return false;
  if (!process.args.empty() && !process.args[0].empty()) {
    const std::string started_as = ProgramNameFromPath(process.args[0]);
    // Comparing with both the name as written and the resolved file's name lets a program started
    // through a link match under either name.
    if (started_as == name_ || started_as == target_name_) return true;
  }
  return RunsScript(process);
}

bool ProgramMatch::IsStartedProcess(const ProcessImage& process) const {
  // A pid of 0 or less, such as a default StartedProcess, never matches.
  if (!started_ || started_->pid <= 0 || process.pid != started_->pid) return false;
  // Read again on every call: a reused pid has a different start time and so fails the comparison.
  std::optional<StartedProcess> now = StartedProcessOf(process.pid);
  return now && *now == *started_;
}

bool ProgramMatch::RunsScript(const ProcessImage& process) const {
  if (interpreter_.empty() || process.executable != interpreter_.native()) return false;
  // The script follows the interpreter, or the one option of a "#!" line.
  size_t at = 1;
  // ["python3", "-u", "app.py"] moves to index 2, while ["bash", "run.sh"] stays at index 1.
  if (at < process.args.size() && process.args[at].starts_with('-')) ++at;
  if (at >= process.args.size() || process.args[at].empty()) return false;
  fs::path script = process.args[at];
  // A relative script path is resolved against the process's own working directory, read through
  // /proc, not against ours.
  if (script.is_relative()) script = fs::path(ProcPath(process.pid, "cwd")) / script;
  // Both sides are canonical paths, so a script reached through a link still compares equal.
  return Resolved(script) == target_;
}

}  // namespace kavu::platform
