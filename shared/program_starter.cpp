/*
 * Starts a helper program as a detached process. Find picks its path, and Start builds the
 * argument vector and the environment with this machine's root entry, runs it in the system
 * directory and sends its output to /dev/null.
 */
#include "shared/program_starter.h"

#include "platform/desktop/child_process.h"
#include "platform/services/detached_process.h"

extern char** environ;

namespace kavu {

// An error from exists counts as absent. When neither place has the program, the path in the
// program folder is still returned, so the start fails there.
std::string ProgramStarter::Find(const std::string& name) const {
  std::error_code ec;
  if (std::filesystem::exists(program_folder_ / name, ec)) {
    return (program_folder_ / name).string();
  }
  const std::filesystem::path found = platform::FindProgram(name);
  return found.empty() ? (program_folder_ / name).string() : found.string();
}

pid_t ProgramStarter::Start(const std::string& name,
                            const std::vector<std::string>& arguments) const {
  platform::DetachedLaunch launch;
  launch.argv.push_back(Find(name));
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  // The program belongs to this machine, whatever machine the console's own start named.
  const std::string root = machine_.RootEnvironmentEntry();
  // "NAME=value" gives the prefix "NAME=". An entry with no '=' makes npos + 1 wrap to 0, so the
  // prefix is empty and no inherited entry is kept.
  const std::string root_name = root.substr(0, root.find('=') + 1);
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(root_name)) launch.env.emplace_back(*e);
  }
  launch.env.push_back(machine_.RootEnvironmentEntry());
  launch.cwd = machine_.SystemDirectory();
  launch.output = "/dev/null";
  std::string error;
  // The error text from SpawnDetached is dropped; the caller sees only the pid or -1.
  return platform::SpawnDetached(launch, &error);
}

}  // namespace kavu
