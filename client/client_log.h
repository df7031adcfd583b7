#pragma once

#include <filesystem>
#include <string_view>

#include "shared/tls_relay_copy.h"

namespace kavu::client {

// The client's diagnostic log, `tavik.txt` in the folder of the client's program: a line is
// written only while the file exists, so the log is switched on by creating it.
class ClientLog {
 public:
  static constexpr std::string_view kFileName = kTavikLogFile;

  ClientLog() = default;
  explicit ClientLog(const std::filesystem::path& folder) : file_(folder / kFileName) {}

  // One line: date, time, "> ", the message. A line that cannot be written is dropped.
  void AddToLog(std::string_view message) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace kavu::client
