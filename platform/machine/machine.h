#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/id_range.h"

namespace kavu::platform {

// What machine.conf says of an emulated machine.
struct MachineConfig {
  std::string name;                   // the computer name
  std::string address = "127.0.0.1";  // the loopback address its services bind to
  std::string os_version = "5.2";     // "5.1" is Windows XP
  std::string domain;                 // empty: not joined to a domain
  std::string kind = "server";        // "server" or "workstation"
  bool host = false;                  // a real installation that sees every process of the host
  IdRange ids;                        // the uids and gids of its accounts; empty on a host machine
};

// One emulated server or workstation: a root folder that holds its configuration, registry
// hives, services, sessions, accounts, event log, profiles and system directory.
// The suite's own libraries and programs that an emulated machine finds in its system
// directory, as links to the build's lib and bin folders.
inline constexpr const char* kSuiteLibraries[] = {"libmsgina.so", "libquellan.so", "libkavu.so"};
inline constexpr const char* kSuitePrograms[] = {"lurra", "pindle"};

class Machine {
 public:
  // The machine named by KAVU_ROOT.
  static std::optional<Machine> FromEnvironment(std::string* error = nullptr);
  static std::optional<Machine> Open(const std::filesystem::path& root,
                                     std::string* error = nullptr);
  // Links those of kSuiteLibraries (from bin_dir/../lib) and kSuitePrograms (from bin_dir)
  // that exist into the system directory, replacing older links.
  static void LinkSuiteFiles(const std::filesystem::path& root,
                             const std::filesystem::path& bin_dir);
  // Lays out a new root. Fails when machine.conf exists already. An emulated machine reserves
  // its id range in `ids` (IdRangeRegistry::DefaultFolder() when null), clear of the host's
  // users and groups, and its root's group becomes the group of its users (when root makes it).
  static bool Create(const std::filesystem::path& root, const MachineConfig& config,
                     std::string* error = nullptr, const IdRangeRegistry* ids = nullptr);

  const std::filesystem::path& root() const { return root_; }
  const MachineConfig& config() const { return config_; }
  const std::string& name() const { return config_.name; }
  const std::string& address() const { return config_.address; }

  std::filesystem::path SystemDirectory() const { return root_ / "system32"; }
  std::filesystem::path VelmgateDirectory() const { return SystemDirectory() / "Velmgate"; }
  std::filesystem::path StorePath() const { return VelmgateDirectory() / "kavu.tdb"; }
  std::filesystem::path DataDirectory(std::string_view layer) const {
    return root_ / std::string(layer);
  }
  std::filesystem::path ProfilesDirectory() const { return root_ / "profiles"; }
  // The gid of the group every account of an emulated machine belongs to (the first of its
  // range); the client key is readable by it. nullopt on a machine without a range.
  std::optional<uint32_t> UsersGroupId() const;
  // The name-to-address map shared by the machines beside this one.
  std::filesystem::path HostsFile() const { return root_.parent_path() / "hosts"; }

  int OsMajor() const;
  int OsMinor() const;
  bool IsWindowsXp() const { return OsMajor() == 5 && OsMinor() == 1; }

  // A Windows path on this machine ("C:" is the root; relative paths go from `base`).
  std::filesystem::path MapPath(std::string_view windows_path,
                                const std::filesystem::path& base) const;

  // The uid that administers the machine: the owner of its root (root always does too).
  bool IsAdministrator() const;

  // Environment entries a process needs to belong to this machine.
  std::string RootEnvironmentEntry() const { return "KAVU_ROOT=" + root_.string(); }

 private:
  Machine(std::filesystem::path root, MachineConfig config)
      : root_(std::move(root)), config_(std::move(config)) {}

  std::filesystem::path root_;
  MachineConfig config_;
};

// For the administrators' tools: takes a leading "--root DIR" off `args` and opens that machine,
// else the machine of KAVU_ROOT. Without a command after it, writes `usage` and sets
// `exit_code` to 2; without a machine, writes the reason after the tool's name and sets 1.
std::optional<Machine> OpenToolMachine(std::vector<std::string>* args, std::string_view tool,
                                       std::string_view usage, std::ostream& err, int* exit_code);

// For the consoles: the machine that "--root DIR" among `args` names, else that of KAVU_ROOT.
std::optional<Machine> OpenConsoleMachine(const std::vector<std::string>& args, std::string* error);

// A computer name the farm files and the session facts can carry: 1 to 15 letters, digits, "-"
// or "_" (no dots: a name with dots is a host name, not a computer name).
bool IsValidMachineName(std::string_view name);
// An OS version as a machine's configuration holds it: "MAJOR.MINOR", each 1 to 3 digits.
bool IsValidOsVersion(std::string_view version);
// Four decimal parts of 0 to 255 joined by dots ("127.0.0.11"), nothing else.
bool IsDottedIPv4(std::string_view address);

// Reads and writes machine.conf ("key=value" lines).
std::optional<MachineConfig> ReadMachineConfig(const std::filesystem::path& file);
bool WriteMachineConfig(const std::filesystem::path& file, const MachineConfig& config);

// Adds or replaces "name address" in a hosts file (one entry per line).
bool SetHostsEntry(const std::filesystem::path& hosts_file, std::string_view name,
                   std::string_view address);

}  // namespace kavu::platform
