#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/descriptors.h"

namespace kavu::platform {

struct DetachedLaunch {
  std::vector<std::string> argv;  // argv[0] is the program's full path; no shell
  std::vector<std::string> env;   // the whole environment ("NAME=value")
  std::filesystem::path cwd;      // empty: the caller's
  std::filesystem::path output;   // stdout and stderr are appended here; stdin is /dev/null
  int output_fd = -1;             // 0 or more: stdout and stderr are this instead of `output`
  int pass_fd = -1;               // 0 or more: handed to the program as descriptor 3
  // Joins this process group of the caller's session instead of a session of its own, so that
  // the group's owner can end it with the group (0: a session of its own).
  pid_t process_group = 0;
  // The user it runs as: taken on before it changes into `cwd` and runs; it is not started when
  // that fails. None: the caller's own.
  std::optional<ProcessIdentity> identity;
};

// Starts a program in a session of its own that is no child of the caller (so it never
// lingers as a zombie of the caller). Returns its pid, or -1 with `error` set when it could
// not be run (the exec failure is reported back, not only the fork's).
pid_t SpawnDetached(const DetachedLaunch& launch, std::string* error);

}  // namespace kavu::platform
