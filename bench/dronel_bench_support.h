#pragma once

// What the Dronel benchmarks share: a server machine in a folder of the benchmark's, dronel
// started on it, and the stop of a child process.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "shared/db_file_container.h"

namespace kavu::bench {

// Server machine TS1 at `address` in `root`, with an empty store: the store's path, or empty
// with `error` set.
inline std::string CreateServerMachine(const std::filesystem::path& root, const char* address,
                                       std::string* error) {
  platform::MachineConfig config;
  config.name = "TS1";
  config.address = address;
  if (!platform::Machine::Create(root, config, error)) return {};
  auto machine = platform::Machine::Open(root, error);
  if (!machine) return {};
  std::string store = machine->StorePath().string();
  CreateContainer(store);
  return store;
}

// The dronel beside this program, run in the foreground on the machine in `root` with `args`
// after "--run"; its process id, or -1.
inline pid_t StartDronel(const std::filesystem::path& root, const std::vector<std::string>& args) {
  std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "dronel").string();
  std::string root_env = "KAVU_ROOT=" + root.string();
  std::vector<std::string> words = {"dronel", "--run"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    putenv(root_env.data());
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// SIGTERM, up to three seconds for the child to end, then SIGKILL; reaped either way.
inline void StopChild(pid_t pid) {
  if (pid <= 0) return;  // kill() would take 0 and -1 for whole groups of processes
  kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace kavu::bench
