#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/application_folder.h"
#include "client/client_log.h"
#include "client/farm_command_client.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"

namespace kavu::client {

enum class EntryMode {
  kConfiguration,     // no argument, or "/CONFIG" (then with the administrator tabs)
  kAssociate,         // "ASSOCME"
  kMakeFolder,        // "MAKEFOLDER": behind the wait window
  kMakeFolderSilent,  // "MAKEFOLDER" "SILENT"
  kFindHost,          // "FINDHOST"
  kSession,           // "RDP" launch-file [document]
  kEnd,               // anything else: end at once, without a window
};

struct Entry {
  EntryMode mode = EntryMode::kEnd;
  std::string title;        // the application's title
  bool admin_tabs = false;  // "/CONFIG"
  std::string launch_file;
  std::string document;
};

// The mode the arguments (without the program's name) choose.
Entry ChooseEntry(const std::vector<std::string>& args);

// The folder modes take the farm commands' relay of the process from the HKLM client values;
// the other modes leave it unset.
void SetUpFarmRelay(EntryMode mode, FarmCommandClient& client, platform::Registry& registry);

// Whether `user` administers the machine: the user root, or a member of its Administrators
// group (every group of the user's is looked at).
bool IsAdministrator(const platform::Machine& machine, std::string_view user);

inline constexpr std::string_view kLaunchFileClsid = "{0535AF0A-3925-4042-A478-1DA2BF3ED950}";
inline constexpr std::string_view kLaunchFileMimeType = "text/x-tavik";

// "ASSOCME": the launch-file type under HKCR, and for this desktop a machine-wide mime type for
// .tavik files with the client's handler entry. Failures are logged, never shown.
void RegisterFileType(platform::Registry& registry, const platform::Machine& machine,
                      const std::filesystem::path& program, const ClientLog& log);

// "MAKEFOLDER" "SILENT": the build for the logon account, without the farm logon dialog; nullopt
// when the user or domain cannot be determined (no server is asked then).
std::optional<FolderOutcome> RunSilentFolderBuild(
    FarmCommandClient& client, platform::Registry& registry, const platform::Machine& machine,
    const ClientLog& log, const platform::UserShell& shell, const std::filesystem::path& program,
    ApplicationFolder::Notify notify, ApplicationFolder::PngCopy png_copy = {});

}  // namespace kavu::client
