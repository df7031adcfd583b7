#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/file_lock.h"
#include "platform/machine/machine.h"

namespace kavu::platform {

// Current states as the manager reports them.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;

// "STOPPED", "RUNNING", ...; "UNKNOWN" outside 1..7.
std::string_view ServiceStateName(uint32_t state);

struct ServiceStatus {
  uint32_t state = kServiceStopped;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;  // milliseconds
  pid_t pid = 0;           // the service process; 0 when stopped
  uint64_t pid_start = 0;  // the process's start time, so that a reused pid is not taken for it
};

// The runtime state of one service, kept in <root>/services/<lower-case name>.state so that
// every process of the machine reads it. Writers (the manager and the service process) hold
// the service's lock file while they read, decide and write; a write replaces the file in one
// rename, so readers need no lock.
class ServiceStatusFile {
 public:
  ServiceStatusFile(const Machine& machine, std::string_view service_name);

  // The stored state, except that a service whose process is gone reads as stopped. A missing
  // or unreadable file reads as stopped.
  ServiceStatus Read() const;
  // The file as written, without the process check.
  std::optional<ServiceStatus> ReadStored() const;
  bool Write(const ServiceStatus& status) const;
  bool Remove() const;

  // Where the service program's stdout and stderr go.
  std::filesystem::path OutputPath() const;
  const std::filesystem::path& path() const { return path_; }

  // Holds the service's lock file for its lifetime (waits for other holders).
  class Lock {
   public:
    explicit Lock(const ServiceStatusFile& file);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    FileLock lock_;
  };

 private:
  std::filesystem::path dir_;
  std::string base_;
  std::filesystem::path path_;
};

// The start time of a live process (in clock ticks since boot); nullopt when there is no such
// process or it is a zombie.
std::optional<uint64_t> ProcessStartTime(pid_t pid);
// True when `pid` is alive and, if `start` is not 0, started at `start`.
bool ProcessAlive(pid_t pid, uint64_t start);

}  // namespace kavu::platform
