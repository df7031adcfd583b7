#include "tests/support/temp_machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/crash_gate.h"

namespace kavu::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kavu-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  WatchForCrashes(path_);
}

TempDir::~TempDir() {
  ReleaseCrashWatch(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

platform::MachineConfig TempMachine::DefaultConfig() {
  platform::MachineConfig config;
  config.name = "TS1";
  config.address = "127.0.0.11";
  return config;
}

TempMachine::TempMachine(platform::MachineConfig config) {
  machine_ = std::make_unique<platform::Machine>(MachineIn(dir_, config));
}

platform::Machine MachineIn(const TempDir& dir, const platform::MachineConfig& config) {
  fs::path root = dir.path() / config.name;
  // The machine's users reach it as they reach a real machine's root, and their programs leave
  // what a test reads beside it, as in the system's temporary folder.
  fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
  std::string error;
  if (!platform::Machine::Create(root, config, &error)) throw std::runtime_error(error);
  platform::Machine::LinkSuiteFiles(root, ProgramPath("kavu-machine").parent_path());
  auto machine = platform::Machine::Open(root, &error);
  if (!machine) throw std::runtime_error(error);
  return *machine;
}

std::string ReadFileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path ProgramPath(const std::string& name) {
  const char* dir = std::getenv("KAVU_BIN_DIR");
#ifdef KAVU_BIN_DIR
  if (dir == nullptr) dir = KAVU_BIN_DIR;
#endif
  // Absolute: a session's programs do not start in the caller's folder.
  return fs::absolute(fs::path(dir != nullptr ? dir : ".") / name);
}

}  // namespace kavu::testing
