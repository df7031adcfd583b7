/*
 * Stores and reads each service's runtime state as a small key=value text file under the machine's
 * services data directory, named after the lower-cased service name. Write builds a temporary file
 * for each process and renames it over the state file, so a reader sees either the old or the new
 * contents. Read adds a liveness check to ReadStored: the stored pid must exist, must not be a
 * zombie, and must match the recorded start time from /proc. Otherwise the service reads as
 * stopped. A lock file beside the state file lets writers take turns.
 */
#include "platform/services/service_status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/base/text.h"

namespace kavu::platform {

namespace fs = std::filesystem;

// Values without a case here, including 0 and anything above kServicePaused, fall through to
// UNKNOWN.
std::string_view ServiceStateName(uint32_t state) {
  switch (state) {
    case kServiceStopped:
      return "STOPPED";
    case kServiceStartPending:
      return "START_PENDING";
    case kServiceStopPending:
      return "STOP_PENDING";
    case kServiceRunning:
      return "RUNNING";
    case kServiceContinuePending:
      return "CONTINUE_PENDING";
    case kServicePausePending:
      return "PAUSE_PENDING";
    case kServicePaused:
      return "PAUSED";
  }
  return "UNKNOWN";
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields after it are plain.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  // Z marks a zombie and X or x a dead task; both count as no process.
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  // Field 22 is the start time; we have read field 3.
  std::string field;
  // Nineteen more reads, fields 4 through 22, leave the start time in field.
  for (int i = 4; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

bool ProcessAlive(pid_t pid, uint64_t start) {
  std::optional<uint64_t> actual = ProcessStartTime(pid);
  // A start of 0 skips the comparison, so a record without a start time matches any process with
  // that pid.
  return actual && (start == 0 || *actual == start);
}

// Lower-casing the name makes "SVC", "svc" and "Svc" share one state, lock and output file.
ServiceStatusFile::ServiceStatusFile(const Machine& machine, std::string_view service_name)
    : dir_(machine.DataDirectory("services")),
      base_(ToLowerAscii(service_name)),
      path_(dir_ / (base_ + ".state")) {}

fs::path ServiceStatusFile::OutputPath() const { return dir_ / (base_ + ".out"); }

std::optional<ServiceStatus> ServiceStatusFile::ReadStored() const {
  std::ifstream in(path_);
  if (!in) return std::nullopt;
  ServiceStatus status;
  bool have_state = false;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    // A value that is not a number reads as 0. Lines without '=' and unknown keys are skipped.
    unsigned long long value = std::strtoull(line.c_str() + eq + 1, nullptr, 10);
    if (key == "state") {
      status.state = static_cast<uint32_t>(value);
      have_state = true;
    } else if (key == "check_point") {
      status.check_point = static_cast<uint32_t>(value);
    } else if (key == "wait_hint") {
      status.wait_hint = static_cast<uint32_t>(value);
    } else if (key == "pid") {
      status.pid = static_cast<pid_t>(value);
    } else if (key == "pid_start") {
      status.pid_start = value;
    }
  }
  // A file with no state line, or with a state outside 1..7, counts as unreadable.
  if (!have_state || status.state < kServiceStopped || status.state > kServicePaused) {
    return std::nullopt;
  }
  return status;
}

ServiceStatus ServiceStatusFile::Read() const {
  std::optional<ServiceStatus> stored = ReadStored();
  // A pid of 0 fails ProcessAlive, because ProcessStartTime rejects pids at or below 0. So a
  // record without a pid also reads as stopped.
  if (!stored || stored->state == kServiceStopped ||
      !ProcessAlive(stored->pid, stored->pid_start)) {
    return ServiceStatus{};
  }
  return *stored;
}

bool ServiceStatusFile::Write(const ServiceStatus& status) const {
  std::error_code ec;
  // The error is ignored here; a directory that cannot be made shows up when the temporary file
  // fails to open.
  fs::create_directories(dir_, ec);
  fs::path tmp = path_;
  // The pid suffix keeps a writer in another process from truncating this temporary file.
  tmp += ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << "state=" << status.state << "\ncheck_point=" << status.check_point
        << "\nwait_hint=" << status.wait_hint << "\npid=" << status.pid
        << "\npid_start=" << status.pid_start << "\n";
    if (!out.flush()) return false;
  }
  // rename replaces the state file in one step. If it fails, for example because a directory is in
  // the way, the temporary file is deleted so none is left behind.
  fs::rename(tmp, path_, ec);
  if (!ec) return true;
  std::error_code ignored;
  fs::remove(tmp, ignored);
  return false;
}

bool ServiceStatusFile::Remove() const {
  std::error_code ec;
  // std::filesystem::remove reports no error for a file that is not there, so removing a missing
  // state file returns true.
  fs::remove(path_, ec);
  return !ec;
}

// Readable by all: the services' own users wait on it too.
ServiceStatusFile::Lock::Lock(const ServiceStatusFile& file)
    : lock_(file.dir_ / (file.base_ + ".lock"), 0644) {}

ServiceStatusFile::Lock::~Lock() = default;

}  // namespace kavu::platform
