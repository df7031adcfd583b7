#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace kavu::platform {

// HKLM LocalParams: the size past which a service's output file is moved aside, the value the
// diagnostic logs take too; 0 or absent for kDefaultOutputMaxBytes.
inline constexpr std::string_view kOutputMaxBytesValue = "DiagnosticLogMaxBytes";
inline constexpr uint64_t kDefaultOutputMaxBytes = 64ull << 20;

// The output file a service process writes on stdout and stderr (ServiceStatusFile's
// OutputPath). A line that would take it past `max_bytes` first moves it to NAME.1, replacing
// the one before, and makes a new one that stdout and stderr go to from then on, as the
// diagnostic logs do. Nothing is moved while stderr is not that file (a program run by hand).
class ServiceOutput {
 public:
  ServiceOutput(std::filesystem::path file, uint64_t max_bytes);
  ServiceOutput(const ServiceOutput&) = delete;
  ServiceOutput& operator=(const ServiceOutput&) = delete;

  // Writes `line` whole on stderr.
  void Write(std::string_view line);

 private:
  bool StderrIsTheFile() const;
  void StartNewFile();

  std::mutex mutex_;
  std::filesystem::path file_;
  uint64_t max_bytes_;
};

}  // namespace kavu::platform
