#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logon/debug_output.h"
#include "platform/machine/machine.h"
#include "shared/db_file_container.h"

namespace kavu::logon::testing {

// A library built by this project, linked into the machine's system directory as `file`.
inline void LinkBuiltLibrary(const platform::Machine& machine, const std::string& built,
                             const std::string& file) {
  std::filesystem::path from = std::filesystem::path(KAVU_LIB_DIR) / built;
  ASSERT_TRUE(std::filesystem::exists(from)) << from;
  std::filesystem::path to = machine.SystemDirectory() / file;
  std::filesystem::remove(to);
  std::filesystem::create_symlink(from, to);
}

// Switches the diagnostics log on by creating it.
inline void SwitchLogOn(const platform::Machine& machine) {
  std::ofstream(machine.SystemDirectory() / kDebugFileName).flush();
}

// The messages of the log's lines, after the stamp.
inline std::vector<std::string> LogMessages(const platform::Machine& machine) {
  std::ifstream in(machine.SystemDirectory() / kDebugFileName, std::ios::binary);
  std::vector<std::string> messages;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t dash = line.find("  -  ");
    messages.push_back(dash == std::string::npos ? "?" + line : line.substr(dash + 5));
  }
  return messages;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline std::string StorePath(const platform::Machine& machine) {
  return machine.StorePath().string();
}

// The machine's store, with the files given.
inline void WriteStoreFile(const platform::Machine& machine, std::string_view name,
                           const std::vector<std::string>& lines) {
  StoreStatus created = CreateContainer(StorePath(machine));
  ASSERT_TRUE(created == StoreStatus::kOk || created == StoreStatus::kExists);
  ASSERT_EQ(ReplaceContainerFile(StorePath(machine), name, lines), StoreStatus::kOk);
}

}  // namespace kavu::logon::testing
