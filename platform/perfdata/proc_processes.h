#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/machine/machine.h"

namespace kavu::platform::perf {

// One process as /proc shows it, in the units of the Process object's counters.
struct ProcessSample {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string name;            // ProgramNameFromPath of the executable
  uint64_t user_100ns = 0;     // processor time in user mode
  uint64_t kernel_100ns = 0;   // processor time in kernel mode
  uint32_t handles = 0;        // open file descriptors (0 when they cannot be listed)
  uint64_t io_bytes = 0;       // bytes read and written (0 when /proc/PID/io is closed to us)
  uint32_t page_faults = 0;    // minor and major faults, wrapping as a 32-bit counter does
  uint64_t private_bytes = 0;  // anonymous resident memory plus swapped-out memory
  uint64_t pool_nonpaged = 0;  // page tables
  uint32_t priority_base = 0;
  uint32_t threads = 0;
  uint64_t virtual_bytes = 0;
  uint64_t virtual_peak = 0;
  uint64_t working_set = 0;
  uint64_t working_set_peak = 0;
};

struct MachineSample {
  std::vector<ProcessSample> processes;  // by pid
  uint64_t idle_100ns = 0;               // idle time of all processors together
  uint32_t processors = 1;
};

// Reads the processes that belong to one machine, again and again. What a process cannot
// change while it runs one program (its name, and whether it belongs to the machine) is kept
// between readings under its pid, start time and command name, so that a reading opens only
// the files whose contents change. Safe for one thread at a time.
class ProcessSampler {
 public:
  explicit ProcessSampler(const Machine& machine);
  // The processes ordered by pid: every process of the host for a machine made with host=1,
  // otherwise those whose environment holds KAVU_ROOT=<its root>. Processes that end while
  // they are read are left out.
  MachineSample Read();

 private:
  struct Known {
    uint64_t start_time = 0;
    std::string comm;
    std::optional<bool> belongs;  // none while it cannot be told
    std::string name;             // set once the process was read as one of the machine's
    uint32_t seen = 0;            // the reading that last met it
  };
  // None when the environment is empty or unreadable: a process in the middle of starting a
  // program shows none yet, so it is asked again at the next reading.
  std::optional<bool> Belongs(pid_t pid, bool kernel_thread);

  bool host_;
  std::string root_entry_;
  std::string canonical_root_;
  std::unordered_map<pid_t, Known> known_;
  uint32_t reading_ = 0;
};

// One reading with a sampler of its own.
MachineSample ReadMachineSample(const Machine& machine);

// Reads one process; false when it is gone or not readable at all.
bool ReadProcessSample(pid_t pid, ProcessSample* out);

// Whether the environment of `pid` holds `entry` ("NAME=value") exactly; the value of
// `name` when `value` is given.
bool ProcessEnvironmentHas(pid_t pid, const std::string& entry);
bool ProcessEnvironmentValue(pid_t pid, const std::string& name, std::string* value);

// Base priority as the Process object reports it, from a scheduling policy and nice value.
uint32_t PriorityBaseFromNice(int policy, int nice);

}  // namespace kavu::platform::perf
