#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/machine/machine.h"

namespace kavu::testing {

// A folder under the system's temporary directory, removed with everything in it when the
// object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fresh emulated machine in its own temporary folder (the folder also holds the hosts file,
// so several machines of one farm can share one TempDir through MachineIn).
class TempMachine {
 public:
  explicit TempMachine(platform::MachineConfig config = DefaultConfig());
  const platform::Machine& machine() const { return *machine_; }
  const std::filesystem::path& root() const { return machine_->root(); }
  static platform::MachineConfig DefaultConfig();

 private:
  TempDir dir_;
  std::unique_ptr<platform::Machine> machine_;
};

// Creates a machine below `dir` (its root is dir/<name>).
platform::Machine MachineIn(const TempDir& dir, const platform::MachineConfig& config);

// The whole content of a file; empty when it cannot be read.
std::string ReadFileText(const std::filesystem::path& file);

// Path of a program built by this project.
std::filesystem::path ProgramPath(const std::string& name);

}  // namespace kavu::testing
