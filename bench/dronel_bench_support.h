#pragma once

// What the Dronel benchmarks share: a server machine in a folder of the benchmark's, dronel
// started on it, the stop of a child process, and a run that cleans up after itself.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/child_wait.h"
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
  if (platform::WaitForChild(pid, std::chrono::steady_clock::now() + std::chrono::seconds(3)))
    return;
  kill(pid, SIGKILL);
  platform::WaitForChild(pid);
}

// A run of a benchmark: a folder of its own under the temporary directory and the children it
// keeps; when the run ends, every way out, the children are stopped and the folder removed.
class BenchRun {
 public:
  BenchRun() : folder_((std::filesystem::temp_directory_path() / "kavu-bench-XXXXXX").string()) {
    if (mkdtemp(folder_.data()) == nullptr) {
      std::perror("mkdtemp");
      folder_.clear();
    }
  }
  ~BenchRun() {
    for (pid_t pid : children_) StopChild(pid);
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  BenchRun(const BenchRun&) = delete;
  BenchRun& operator=(const BenchRun&) = delete;

  // False when the folder could not be made (said on stderr).
  bool ok() const { return !folder_.empty(); }
  std::filesystem::path folder() const { return folder_; }
  // `pid`, kept to be stopped when the run ends (unless stopped before).
  pid_t Keep(pid_t pid) {
    if (pid > 0) children_.push_back(pid);
    return pid;
  }
  void Stop(pid_t pid) {
    std::erase(children_, pid);
    StopChild(pid);
  }
  // Says why the run failed; the benchmark's exit code.
  static int Fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }

 private:
  std::string folder_;
  std::vector<pid_t> children_;
};

}  // namespace kavu::bench
