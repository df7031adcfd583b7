/*
 * Reads, writes, creates and opens emulated machines, each of which is a root folder holding
 * machine.conf. The configuration is key=value lines, read by ReadMachineConfig and rewritten
 * whole by WriteMachineConfig through a temporary file and a rename. Create checks the name, OS
 * version and address, makes the folder tree and writes the configuration; for a non-host machine
 * this happens inside an id range reservation. It then adds the machine to the hosts file beside
 * its root. Open and the console and tool helpers find the root from an argument or KAVU_ROOT and
 * load its configuration into a Machine.
 */
#include "platform/machine/machine.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <vector>

#include "platform/base/text.h"
#include "platform/machine/path_map.h"

namespace kavu::platform {

namespace fs = std::filesystem;

namespace {

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// A missing part counts as 0, and atoi gives 0 for text that is not a number, so "5" gives major 5
// and minor 0.
int VersionPart(const std::string& version, int index) {
  std::vector<std::string> parts = Split(version, '.');
  if (index >= static_cast<int>(parts.size())) return 0;
  return std::atoi(parts[index].c_str());
}

}  // namespace

// "5.2" and "10.0" pass. "5.2.1" fails because its second part "2.1" holds a dot. Each part must
// be 1 to 3 digits.
bool IsValidOsVersion(std::string_view version) {
  const size_t dot = version.find('.');
  if (dot == std::string_view::npos) return false;
  auto number = [](std::string_view part) {
    return !part.empty() && part.size() <= 3 &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return number(version.substr(0, dot)) && number(version.substr(dot + 1));
}

bool IsValidMachineName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool IsDottedIPv4(std::string_view address) {
  in_addr parsed{};
  // With AF_INET, inet_pton returns 1 only for four dotted decimal parts, each from 0 to 255.
  return ::inet_pton(AF_INET, std::string(address).c_str(), &parsed) == 1;
}

std::optional<MachineConfig> ReadMachineConfig(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  MachineConfig config;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = Trim(line);
    // Blank lines, lines starting with '#' and lines without '=' are skipped.
    if (text.empty() || text[0] == '#') continue;
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = ToLowerAscii(Trim(text.substr(0, eq)));
    std::string value(Trim(text.substr(eq + 1)));
    // Keys match after trimming and without regard to case, and unknown keys are ignored. A
    // repeated key keeps its last value. host is true only for "1" or "true". The id values go
    // through strtoul, so text that is not a number gives 0.
    if (key == "name")
      config.name = value;
    else if (key == "address")
      config.address = value;
    else if (key == "os_version")
      config.os_version = value;
    else if (key == "domain")
      config.domain = value;
    else if (key == "kind")
      config.kind = value;
    else if (key == "host")
      config.host = (value == "1" || value == "true");
    else if (key == "id_first")
      config.ids.first = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    else if (key == "id_count")
      config.ids.count = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
  }
  // A configuration without a name counts as no machine, which both Open and the id registry rely
  // on.
  if (config.name.empty()) return std::nullopt;
  return config;
}

bool WriteMachineConfig(const fs::path& file, const MachineConfig& config) {
  // The file is written beside its target and renamed over it, so a reader sees either the old
  // file or the new one whole.
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << "name=" << config.name << "\n"
        << "address=" << config.address << "\n"
        << "os_version=" << config.os_version << "\n"
        << "domain=" << config.domain << "\n"
        << "kind=" << config.kind << "\n"
        << "host=" << (config.host ? "1" : "0") << "\n";
    // A host machine gets no id lines, so reading its file back gives an empty range again.
    if (!config.ids.empty())
      out << "id_first=" << config.ids.first << "\n"
          << "id_count=" << config.ids.count << "\n";
    // The flush is checked before the stream closes at the end of this block, and the rename
    // happens only after the file is closed.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  return !ec;
}

bool SetHostsEntry(const fs::path& hosts_file, std::string_view name, std::string_view address) {
  std::vector<std::string> lines;
  {
    // A missing hosts file reads as no lines, so the file is created holding only the new entry.
    std::ifstream in(hosts_file);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string entry_name;
      fields >> entry_name;
      if (!EqualsNoCase(entry_name, name)) lines.push_back(line);
    }
  }
  lines.push_back(std::string(name) + " " + std::string(address));
  fs::path tmp = hosts_file;
  // The process id in the temporary name keeps two processes from writing the same temporary file;
  // when both update the hosts file, the last rename wins.
  tmp += ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    for (const std::string& l : lines) out << l << "\n";
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, hosts_file, ec);
  return !ec;
}

std::optional<Machine> Machine::FromEnvironment(std::string* error) {
  const char* root = std::getenv("KAVU_ROOT");
  if (root == nullptr || *root == '\0') {
    SetError(error, "KAVU_ROOT is not set");
    return std::nullopt;
  }
  return Open(root, error);
}

std::optional<Machine> Machine::Open(const fs::path& root, std::string* error) {
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  if (ec) absolute = root;
  absolute = absolute.lexically_normal();
  // "/m/a/" normalizes to "/m/a/", whose filename is empty, so its parent "/m/a" is taken and the
  // root carries no trailing separator.
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  std::optional<MachineConfig> config = ReadMachineConfig(absolute / "machine.conf");
  if (!config) {
    SetError(error, "no machine at " + absolute.string() + " (machine.conf missing or unnamed)");
    return std::nullopt;
  }
  return Machine(absolute, std::move(*config));
}

bool Machine::Create(const fs::path& root, const MachineConfig& config, std::string* error,
                     const IdRangeRegistry* ids) {
  // The checks run in order and only the first failure's message is reported.
  if (config.name.empty()) {
    SetError(error, "a machine needs a name");
    return false;
  }
  if (!IsValidMachineName(config.name)) {
    SetError(error,
             "the machine name " + config.name + " is not 1 to 15 letters, digits, \"-\" or \"_\"");
    return false;
  }
  if (!IsValidOsVersion(config.os_version)) {
    SetError(error, "the OS version " + config.os_version + " is not MAJOR.MINOR, such as 5.2");
    return false;
  }
  if (!IsDottedIPv4(config.address)) {
    SetError(error, "the address " + config.address + " is not a dotted IPv4 address");
    return false;
  }
  std::error_code ec;
  // Only an existing machine.conf refuses the root; folders left behind without one are reused.
  if (fs::exists(root / "machine.conf", ec)) {
    SetError(error, "a machine exists at " + root.string());
    return false;
  }
  // The empty entry makes the root folder itself.
  for (const char* dir : {"", "system32", "system32/Velmgate", "registry", "registry/users",
                          "services", "sessions", "accounts", "eventlog", "profiles"}) {
    fs::create_directories(root / dir, ec);
    if (ec) {
      SetError(error, "cannot create " + (root / dir).string() + ": " + ec.message());
      return false;
    }
  }
  fs::path conf = root / "machine.conf";
  // Host machines skip the id registry and get no range.
  if (config.host) {
    if (!WriteMachineConfig(conf, config)) {
      SetError(error, "cannot write " + conf.string());
      return false;
    }
  } else {
    // The configuration is written under the registry's lock, so that the reservation is never
    // seen without the machine that holds it.
    IdRangeRegistry fallback(IdRangeRegistry::DefaultFolder());
    // The registry stores, hashes and compares this absolute, normalized form, so a relative and
    // an absolute spelling of one root give the same start block.
    fs::path absolute = fs::absolute(root, ec).lexically_normal();
    std::optional<IdRange> range = (ids != nullptr ? *ids : fallback)
                                       .Reserve(
                                           absolute, NssHostIds(),
                                           [&](const IdRange& r) {
                                             MachineConfig with_ids = config;
                                             with_ids.ids = r;
                                             // This runs under the registry lock. When the write
                                             // fails, Reserve removes its file and Create fails.
                                             return WriteMachineConfig(conf, with_ids);
                                           },
                                           error);
    if (!range) return false;
    // The machine's users reach what its root's group may (the client key among it).
    if (::geteuid() == 0 && ::chown(root.c_str(), static_cast<uid_t>(-1), range->first) != 0) {
      SetError(error, "cannot give " + root.string() + " to the machine's users group");
      return false;
    }
  }
  // The hosts file shared by the root's siblings maps the name to the address; the result of this
  // call does not change what Create returns.
  SetHostsEntry(root.parent_path() / "hosts", config.name, config.address);
  return true;
}

void Machine::LinkSuiteFiles(const fs::path& root, const fs::path& bin_dir) {
  // Targets that do not exist are skipped. Any existing entry is removed first, because
  // create_symlink fails when the name is taken. The target is made absolute so the link resolves
  // from anywhere.
  auto link = [&](const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(target, ec)) return;
    fs::path at = root / "system32" / target.filename();
    fs::remove(at, ec);
    fs::create_symlink(fs::absolute(target, ec).lexically_normal(), at, ec);
  };
  // Libraries come from the lib folder beside bin_dir, and programs from bin_dir itself.
  for (const char* name : kSuiteLibraries) link(bin_dir.parent_path() / "lib" / name);
  for (const char* name : kSuitePrograms) link(bin_dir / name);
}

std::optional<Machine> OpenConsoleMachine(const std::vector<std::string>& args,
                                          std::string* error) {
  // "--root" may stand anywhere, followed by its value, and args are left unchanged. Otherwise
  // KAVU_ROOT is used.
  auto root = std::find(args.begin(), args.end(), "--root");
  if (root != args.end() && root + 1 != args.end()) return Machine::Open(*(root + 1), error);
  return Machine::FromEnvironment(error);
}

std::optional<Machine> OpenToolMachine(std::vector<std::string>* args, std::string_view tool,
                                       std::string_view usage, std::ostream& err, int* exit_code) {
  // Here "--root ROOT" counts only as the first two arguments, and they are removed so the tool
  // sees the rest. {"--root", "/m", "list"} leaves {"list"}, while {"--root", "/m"} or {} gives
  // the usage and exit code 2.
  bool has_root = !args->empty() && (*args)[0] == "--root";
  if (args->size() <= (has_root ? 2u : 0u)) {
    err << usage;
    *exit_code = 2;
    return std::nullopt;
  }
  std::string error;
  std::optional<Machine> machine;
  if (has_root) {
    fs::path root = (*args)[1];
    args->erase(args->begin(), args->begin() + 2);
    machine = Machine::Open(root, &error);
  } else {
    machine = Machine::FromEnvironment(&error);
  }
  if (!machine) {
    err << tool << ": " << error << "\n";
    *exit_code = 1;
  }
  return machine;
}

std::optional<uint32_t> Machine::UsersGroupId() const {
  // The users group id is the range's first id; a host machine, which has no range, has none.
  if (config_.ids.empty()) return std::nullopt;
  return config_.ids.first;
}

int Machine::OsMajor() const { return VersionPart(config_.os_version, 0); }
int Machine::OsMinor() const { return VersionPart(config_.os_version, 1); }

fs::path Machine::MapPath(std::string_view windows_path, const fs::path& base) const {
  return MapWindowsPath(windows_path, base, root_);
}

// An administrator is the effective root or the owner of the machine's root folder. When the root
// cannot be examined, the answer is false.
bool Machine::IsAdministrator() const {
  uid_t uid = geteuid();
  if (uid == 0) return true;
  struct stat st {};
  if (stat(root_.c_str(), &st) != 0) return false;
  return st.st_uid == uid;
}

}  // namespace kavu::platform
