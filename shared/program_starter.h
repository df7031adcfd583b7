#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace kavu {

// Starts the consoles' helper programs (the wizard, the help viewer, the browser) on the
// console's machine, by full path and with an argument vector, never through a shell.
class ProgramStarter {
 public:
  ProgramStarter(const platform::Machine& machine, std::filesystem::path program_folder)
      : machine_(machine), program_folder_(std::move(program_folder)) {}

  // The program beside the console, else on the search path (absolute entries only), never
  // the current folder.
  std::string Find(const std::string& name) const;
  // The started program's pid, or -1 when it could not be run.
  pid_t Start(const std::string& name, const std::vector<std::string>& arguments) const;

 private:
  const platform::Machine& machine_;
  std::filesystem::path program_folder_;
};

}  // namespace kavu
