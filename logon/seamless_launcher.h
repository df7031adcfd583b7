#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logon/debug_output.h"
#include "logon/winlogon_services.h"
#include "platform/base/descriptors.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kavu::logon {

// HKLM LocalParams value naming the seamless window handler by full path; by default the
// program "lurra" of the system directory.
inline constexpr std::string_view kLurraPathValue = "LurraPath";
std::filesystem::path LurraPath(const platform::Machine& machine, platform::Registry& registry);

struct LurraStart {
  std::filesystem::path program;
  std::vector<std::string> environment;               // the whole environment ("NAME=value")
  std::filesystem::path working_directory;            // empty: the caller's
  std::optional<platform::ProcessIdentity> identity;  // the user it runs as
};

// Starts the handler with the sealed credentials as its one argument and the key on
// descriptor 3 (a pipe written and closed before it runs). The pid, or -1 with `error` set.
pid_t StartSeamlessHandler(const LurraStart& start, std::string_view user, std::string_view domain,
                           std::string_view password, std::string* error);

// Outside Windows XP: Lurra runs beside Winlogon as the session's user, with Winlogon's
// environment under the user's own entries, and nobody waits for it (a thread of its own reaps
// it, so that it never lingers as a zombie).
class SeamlessLauncher {
 public:
  SeamlessLauncher(const platform::Machine& machine, std::filesystem::path program,
                   const DebugOutput& log, const WinlogonServices& winlogon)
      : machine_(machine), program_(std::move(program)), log_(log), winlogon_(winlogon) {}

  // The pid, or -1 after the message box and log line of a failed start.
  pid_t LaunchSeamlessHandler(std::string_view user, std::string_view domain,
                              std::string_view password, int32_t session);

 private:
  const platform::Machine& machine_;
  std::filesystem::path program_;
  const DebugOutput& log_;
  const WinlogonServices& winlogon_;
};

}  // namespace kavu::logon
