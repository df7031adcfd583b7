/*
 * Builds emulated server machines in one temporary directory, each on a loopback address of its
 * own, with a store container and the shared farm key in its registry, and drives them from tests.
 * The constructor picks the address prefix and then creates machines one by one through
 * AddMachine. Write and Read go through a numbered machine's store. Dronel processes are kept per
 * machine so that they can be reused, restarted or stopped, while other processes only pile up in
 * others_ until the farm goes. Ask opens a fresh peer network for each command, resolving names
 * through the hosts file in the farm's directory.
 */
#include "tests/farm/emulated_farm.h"

#include <unistd.h>

#include <stdexcept>

#include "platform/net/hosts_resolver.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/db_file_container.h"
#include "shared/farm_key.h"

namespace kavu::farm_testing {

using namespace std::chrono_literals;

EmulatedFarm::EmulatedFarm(int servers) : farm_key_(MakeFarmKey()) {
  // Each farm of the process gets a network of its own too.
  static int farms = 0;
  // Example: pid 12345 gives 20 + 12345 % 80 = 45 and (154 + 7 * 0) % 250 = 154, so "127.45.154.";
  // the next farm of the same process gets 161. The second octet stays in 20..99 and the third in
  // 0..249.
  int pid = static_cast<int>(getpid());
  prefix_ = "127." + std::to_string(20 + pid % 80) + "." +
            std::to_string((pid / 80 + 7 * farms++) % 250) + ".";
  // The prefix must be set before this loop, because Address(i) appends i to it; server i thus
  // ends in .i.
  for (int i = 1; i <= servers; ++i) AddMachine(i);
}

void EmulatedFarm::AddMachine(int i) {
  platform::MachineConfig config;
  config.name = Name(i);
  config.address = Address(i);
  machines_.emplace(i, testing::MachineIn(dir_, config));
  // Write and Read need the store, so a machine without one is refused at once and its test fails
  // here.
  if ((CreateContainer(Store(i)) != StoreStatus::kOk))
    throw std::runtime_error("cannot create the store of " + Name(i));
  platform::SqliteRegistry registry(Machine(i));
  // Every machine gets the same key, so lines that tests sign with farm_key() verify on any of
  // them.
  if (WriteFarmKey(registry, Machine(i), farm_key_) != FarmKeyResult::kOk) {
    throw std::runtime_error("cannot set the farm key of " + Name(i));
  }
}

void EmulatedFarm::Write(int i, const Files& files) {
  for (const auto& [name, lines] : files) {
    if ((ReplaceContainerFile(Store(i), name, lines) != StoreStatus::kOk)) {
      throw std::runtime_error("cannot write " + name + " on " + Name(i));
    }
  }
}

void EmulatedFarm::WriteEverywhere(const Files& files) {
  for (const auto& [i, machine] : machines_) Write(i, files);
}

Lines EmulatedFarm::Read(int i, const std::string& name) const {
  Lines lines;
  // The status is not checked; the caller gets whatever lines the call filled in.
  ReadContainerFile(Store(i), name, &lines);
  return lines;
}

bool EmulatedFarm::StartDronel(int i) {
  // A Dronel that still runs is kept, and true is returned without asking it.
  if (auto it = dronels_.find(i); it != dronels_.end() && it->second->running()) return true;
  // Drops a dead entry first, so its ChildProcess is gone before the new one takes the slot.
  dronels_.erase(i);
  dronels_[i] = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{testing::ProgramPath("dronel").string(), "--run"},
      std::vector<std::string>{Machine(i).RootEnvironmentEntry()});
  // Ready means a SRVLOAD reply came back complete; this polls for up to 10 s.
  return testing::WaitUntil([&] { return Ask(i, "SRVLOAD").complete; }, 10s);
}

// Destroying the ChildProcess ends this Dronel; DronelPid then gives -1.
void EmulatedFarm::StopDronel(int i) { dronels_.erase(i); }

pid_t EmulatedFarm::DronelPid(int i) const {
  auto it = dronels_.find(i);
  return it != dronels_.end() && it->second->running() ? it->second->pid() : -1;
}

void EmulatedFarm::StartCalvot(int i, std::chrono::milliseconds timer) {
  others_.push_back(std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{testing::ProgramPath("calvot").string(), "--run", "--timer-ms",
                               std::to_string(timer.count())},
      std::vector<std::string>{Machine(i).RootEnvironmentEntry()}));
}

void EmulatedFarm::StartProcessOn(int i, const std::vector<std::string>& argv) {
  others_.push_back(std::make_unique<testing::ChildProcess>(
      argv, std::vector<std::string>{Machine(i).RootEnvironmentEntry()}));
}

PeerReply EmulatedFarm::Ask(int i, const std::string& command, const std::string& from,
                            std::chrono::milliseconds reply_timeout) {
  // `from` is handed to the network, so a test can send from another server's address.
  PlatformPeerNetwork network(
      std::make_unique<platform::HostsResolver>(dir_.path() / "hosts", false), from);
  PeerClientOptions options;
  options.reply_timeout = reply_timeout;
  PeerCommandClient client(network, nullptr, options);
  return client.SendCommand(Address(i), kFarmCommandPort, command);
}

}  // namespace kavu::farm_testing
