#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "shared/peer_command_client.h"
#include "shared/platform_peer_network.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::farm_testing {

using Lines = std::vector<std::string>;
using Files = std::map<std::string, Lines>;

// Server machines TS1, TS2, ... on loopback addresses of their own (127.A.B.1, .2, ..., with A
// and B from the test's process id so that farms of tests running side by side never meet),
// each with a store, its Dronel and, when asked, its Calvot as processes. Every process is
// stopped when the farm goes, also when the test fails.
class EmulatedFarm {
 public:
  explicit EmulatedFarm(int servers);

  std::string Name(int i) const { return "TS" + std::to_string(i); }
  std::string Address(int i) const { return prefix_ + std::to_string(i); }
  const platform::Machine& Machine(int i) const { return machines_.at(i); }
  std::string Store(int i) const { return Machine(i).StorePath().string(); }
  const testing::TempDir& dir() const { return dir_; }

  // A further machine that is not (yet) in the farm's lists; it holds the farm key already, as
  // its administrator set it before it joins.
  void AddMachine(int i);
  // The farm key that every server holds (32 bytes).
  const std::string& farm_key() const { return farm_key_; }
  // Writes the same files into every server's store.
  void WriteEverywhere(const Files& files);
  void Write(int i, const Files& files);
  Lines Read(int i, const std::string& name) const;

  // Starts Dronel on server i (unless it runs) and waits until it answers; false when it does
  // not.
  bool StartDronel(int i);
  void StopDronel(int i);
  // The process id of server i's Dronel; -1 when it does not run.
  pid_t DronelPid(int i) const;
  void StartCalvot(int i, std::chrono::milliseconds timer);
  // A process that belongs to server i (its environment names the machine).
  void StartProcessOn(int i, const std::vector<std::string>& argv);

  // One farm command to server i, sent from `from` (an address; empty: the kernel's choice).
  PeerReply Ask(int i, const std::string& command, const std::string& from = "",
                std::chrono::milliseconds reply_timeout = std::chrono::seconds(10));

 private:
  testing::TempDir dir_;
  std::string prefix_;
  std::string farm_key_;
  std::map<int, platform::Machine> machines_;
  std::map<int, std::unique_ptr<testing::ChildProcess>> dronels_;
  std::vector<std::unique_ptr<testing::ChildProcess>> others_;
};

}  // namespace kavu::farm_testing
