/*
 * Finds a machine by name among the sibling directories of this machine's root, reading each
 * sibling's machine.conf to learn its name.
 */
#include "platform/accounts/machine_lookup.h"

#include "platform/base/text.h"

namespace kavu::platform {
namespace fs = std::filesystem;

std::optional<Machine> FindMachineBeside(const Machine& self, std::string_view name) {
  while (!name.empty() && name.front() == '\\') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  if (EqualsNoCase(self.name(), name)) return self;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(self.root().parent_path(), ec)) {
    if (!entry.is_directory(ec) || entry.path() == self.root()) continue;
    std::optional<MachineConfig> config = ReadMachineConfig(entry.path() / "machine.conf");
    if (!config || !EqualsNoCase(config->name, name)) continue;
    // A root whose config matches but which fails to open is skipped, and the scan goes on. Among
    // several matches, the first one in directory order wins.
    if (auto machine = Machine::Open(entry.path())) return machine;
  }
  return std::nullopt;
}

}  // namespace kavu::platform
