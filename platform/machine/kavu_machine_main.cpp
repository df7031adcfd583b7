// kavu-machine: creates and shows emulated machines.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/machine/machine.h"
#include "platform/net/machine_address.h"

using kavu::platform::Machine;
using kavu::platform::MachineConfig;

namespace {

// Exit status 2 marks a usage error and 1 a failed command.
int Usage() {
  std::fprintf(stderr,
               "usage: kavu-machine create ROOT --name NAME [--address IP] [--os VERSION]\n"
               "                           [--domain DOMAIN] [--workstation] [--host]\n"
               "       kavu-machine show ROOT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Both commands need ROOT after the command word; any shorter command line is a usage error.
  if (argc < 3) return Usage();
  std::string command = argv[1];
  std::string root = argv[2];
  if (command == "show") {
    std::string error;
    auto machine = Machine::Open(root, &error);
    if (!machine) {
      std::fprintf(stderr, "kavu-machine: %s\n", error.c_str());
      return 1;
    }
    const MachineConfig& c = machine->config();
    std::printf("root=%s\nname=%s\naddress=%s\nos_version=%s\ndomain=%s\nkind=%s\nhost=%d\n",
                machine->root().c_str(), c.name.c_str(), c.address.c_str(), c.os_version.c_str(),
                c.domain.c_str(), c.kind.c_str(), c.host ? 1 : 0);
    // Only machines with their own id range print the id lines; a --host machine reserves none and
    // prints none.
    if (!c.ids.empty()) std::printf("id_first=%u\nid_count=%u\n", c.ids.first, c.ids.count);
    std::printf("system_directory=%s\nstore=%s\n", machine->SystemDirectory().c_str(),
                machine->StorePath().c_str());
    return 0;
  }
  if (command != "create") return Usage();
  MachineConfig config;
  bool address_given = false;
  for (int i = 3; i < argc; ++i) {
    // value matches argv[i] against the flag and, when a value follows, steps i over it and
    // returns it. A flag given last without its value matches nothing and so ends in Usage.
    auto value = [&](const char* flag) -> const char* {
      if (std::strcmp(argv[i], flag) != 0 || i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    if (const char* v = value("--name"))
      config.name = v;
    else if (const char* v = value("--address"))
      config.address = v, address_given = true;
    else if (const char* v = value("--os"))
      config.os_version = v;
    else if (const char* v = value("--domain"))
      config.domain = v;
    else if (std::strcmp(argv[i], "--workstation") == 0)
      config.kind = "workstation";
    else if (std::strcmp(argv[i], "--host") == 0)
      config.host = true;
    else
      return Usage();
  }
  // A real installation is reached on the host's own address.
  if (config.host && !address_given) config.address = kavu::platform::HostAddress();
  std::string error;
  if (!Machine::Create(root, config, &error)) {
    std::fprintf(stderr, "kavu-machine: %s\n", error.c_str());
    return 1;
  }
  std::error_code ec;
  // The suite's files are linked from the folder this program runs from. When /proc/self/exe
  // cannot be read, the machine is still created, only without the links.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) Machine::LinkSuiteFiles(root, self.parent_path());
  std::printf("created %s (%s) at %s\n", config.name.c_str(), config.address.c_str(), root.c_str());
  return 0;
}
