/*
 * Turns a client's request into what a session's program starts with. SplitCommandLine breaks the
 * line into arguments, and ResolveCommandLine puts the program's file path in their place.
 * SessionWorkingDirectory picks the start folder, and SessionUserIdentity picks the account the
 * program runs as and makes its folders. SessionUserEnvironment builds a fresh environment that
 * carries the two marks SessionProcesses looks for, along with DISPLAY and the cookie file from
 * SessionUserXAuthority. The functions share no state.
 */
#include "platform/sessions/session_program.h"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/machine/path_map.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_processes.h"

namespace kavu::platform {

namespace {

namespace fs = std::filesystem;

// A bare program name is looked up in these folders in this order, and the first executable file
// wins; kProgramPath lists the same folders in the same order for the started program.
constexpr const char* kProgramFolders[] = {"/usr/local/bin", "/usr/bin", "/bin"};
constexpr char kProgramPath[] = "/usr/local/bin:/usr/bin:/bin";

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // A run of backslashes counts only when a quote follows. Each pair gives one backslash; an odd
    // count also gives a literal quote, and an even count makes the quote open or close quoting.
    // For example, three backslashes and a quote give one backslash and a quote.
    if (c == '\\') {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        current.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          current += '"';
        } else {
          quoted = !quoted;
        }
      } else {
        current.append(slashes, '\\');
        // Steps back onto the last backslash so that the loop's ++i lands on the character after
        // the run, which is handled normally. In the quote case i stays on the quote, so that
        // quote is consumed.
        --i;
      }
      in_arg = true;
    } else if (c == '"') {
      quoted = !quoted;
      // Setting in_arg here makes "" an empty argument: a "" b gives a, an empty string and b.
      in_arg = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      // A run of blanks outside quotes yields nothing more, because in_arg is already false after
      // the first blank.
      if (in_arg) args.push_back(std::move(current));
      current.clear();
      in_arg = false;
    } else {
      current += c;
      in_arg = true;
    }
  }
  // Keeps the last argument. A quote that is never closed simply runs to the end of the line.
  if (in_arg) args.push_back(std::move(current));
  return args;
}

std::optional<std::vector<std::string>> ResolveCommandLine(const Machine& machine,
                                                           const std::string& command_line,
                                                           std::string* error) {
  std::vector<std::string> argv = SplitCommandLine(command_line);
  if (argv.empty()) {
    *error = "no program";
    return std::nullopt;
  }
  const std::string& program = argv[0];
  fs::path path;
  // A name with a separator that IsAbsoluteWindowsPath does not accept, such as dir/prog, is
  // neither mapped nor searched; path stays empty and the name is refused below.
  if (IsAbsoluteWindowsPath(program)) {
    path = machine.MapPath(program, machine.SystemDirectory());
  } else if (program.find_first_of("/\\") == std::string::npos) {
    for (const char* folder : kProgramFolders) {
      fs::path candidate = fs::path(folder) / program;
      if (access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
    }
  }
  // For a mapped path this is the only check that the file exists and is executable.
  if (path.empty() || access(path.c_str(), X_OK) != 0) {
    *error = "no program " + program;
    return std::nullopt;
  }
  // Only the program is replaced; the other arguments are passed on as split.
  argv[0] = path.string();
  return argv;
}

fs::path SessionWorkingDirectory(const Machine& machine, const std::string& user,
                                 const std::string& requested) {
  std::error_code ec;
  if (!requested.empty()) {
    // The requested folder is mapped like a program path. When it is not an existing folder, the
    // profile is used instead.
    fs::path dir = machine.MapPath(requested, machine.SystemDirectory());
    if (fs::is_directory(dir, ec)) return dir;
  }
  fs::path profile = machine.ProfilesDirectory() / user;
  fs::create_directories(profile, ec);
  // Errors are ignored through ec: if the profile cannot be made, the system directory is the last
  // resort.
  return fs::is_directory(profile, ec) ? profile : machine.SystemDirectory();
}

std::optional<AccountIdentity> SessionUserIdentity(const Machine& machine, const std::string& user,
                                                   std::string* error) {
  std::optional<AccountIdentity> identity = IdentityOf(machine, user, error);
  // A caller that is not root and whose account is unknown, or has another uid, gets an identity
  // built from its own effective ids.
  if (geteuid() != 0 && (!identity || identity->uid != geteuid())) {
    AccountIdentity self;
    self.name = identity ? identity->name : user;
    self.uid = geteuid();
    self.gid = getegid();
    self.groups = {self.gid};
    // The first call only counts the groups. If the count changes before the second call, the call
    // fails and only the primary group is kept.
    int count = getgroups(0, nullptr);
    std::vector<gid_t> more(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0 && getgroups(count, more.data()) == count) {
      for (gid_t g : more) {
        // The primary group is already first, so it is not added twice.
        if (g != self.gid) self.groups.push_back(g);
      }
    }
    self.profile = identity ? identity->profile : machine.ProfilesDirectory() / user;
    self.home = identity ? identity->home : self.profile;
    // Without a known account, the shell stays empty.
    if (identity) self.shell = identity->shell;
    identity = std::move(self);
  }
  if (!identity || !MakeProfileFolder(*identity, error)) return std::nullopt;
  // The user's HKCU is written by the user alone.
  if (geteuid() == 0 && !SqliteRegistry::MakeUserHiveFolder(machine, identity->name, identity->uid,
                                                            identity->gid, error))
    return std::nullopt;
  return identity;
}

std::filesystem::path SessionUserXAuthority(const Machine& machine, uint32_t session_id) {
  // For session 3 this gives DataDirectory("sessions")/xauth-3/Xauthority.
  return machine.DataDirectory("sessions") / ("xauth-" + std::to_string(session_id)) / "Xauthority";
}

std::vector<std::string> SessionUserEnvironment(const Machine& machine, uint32_t session_id,
                                                const std::string& display,
                                                const AccountIdentity& identity,
                                                const std::string& domain) {
  // The caller's environment is not inherited. The root entry and the KAVU_SESSION entry are the
  // pair SessionProcesses requires, so a program started with them is ended with the session.
  std::vector<std::string> env = {
      machine.RootEnvironmentEntry(),
      std::string(kSessionEnvironmentName) + "=" + std::to_string(session_id),
      "DISPLAY=" + display,
      "XAUTHORITY=" + SessionUserXAuthority(machine, session_id).string(),
      "PATH=" + std::string(kProgramPath),
      "HOME=" + identity.home.string(),
      "USER=" + identity.name,
      "LOGNAME=" + identity.name,
      "SHELL=" + identity.shell,
      "USERDOMAIN=" + domain};
  // Nothing is added when NssWrapperEnvironment gives no value.
  if (std::optional<std::vector<std::string>> names = NssWrapperEnvironment(machine)) {
    env.insert(env.end(), names->begin(), names->end());
#if defined(__SANITIZE_ADDRESS__)
    // A sanitized program refuses to start behind a preloaded library unless told.
    if (!names->empty()) {
      const char* own = std::getenv("ASAN_OPTIONS");
      // An existing setting is kept ahead of a colon: detect_leaks=0 becomes
      // ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0.
      std::string options = own != nullptr && *own != '\0' ? std::string(own) + ":" : "";
      env.push_back("ASAN_OPTIONS=" + options + "verify_asan_link_order=0");
      // The sanitizer cannot load the C library with a binding of its own.
      env.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");
    }
#endif
  }
  // Each of these is copied only when it is set in the caller's environment.
  for (const char* name : {"LANG", "LC_ALL", "TZ", "KAVU_DEBUG"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace kavu::platform
