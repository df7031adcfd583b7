/*
 * Runs the affinity service's work. ServiceStart builds the processor table, resets the process
 * tracker and loads the rules; each Timer1Timer then takes a snapshot, gives each new process its
 * rule's affinity and nice value, and every reload_ticks_ ticks rereads the rules and applies them
 * to every listed process. Snapshot failures climb from a tracker reset to a stop request, while
 * failures to load or reapply rules only write error events. A balanced rule keeps its place in
 * the processor round in its Current field, shared by all processes under that rule.
 */
#include "affinity/service/tostrumsvc.h"

#include <exception>

#include "platform/base/number.h"
#include "platform/base/text.h"

namespace kavu::nostrel {

Tostrumsvc::Tostrumsvc(platform::Registry& reg, ProcessTracker& tracker, ProcessControl& control,
                       EventWriter write_event, int own_pid, int reload_ticks)
    : reg_(reg),
      tracker_(tracker),
      control_(control),
      write_event_(std::move(write_event)),
      own_pid_(own_pid),
      reload_ticks_(reload_ticks > 0 ? reload_ticks : kReloadTicks),
      cpus_(reg) {}

void Tostrumsvc::ServiceStart() {
  cpus_.BuildCpuBitTable();
  try {
    tracker_.ResetProcessTracker();
  } catch (const std::exception&) {
    // The first tick meets the same failure and answers it.
  }
  LoadRules();
  write_event_("Ostrum Service started on PID = " + std::to_string(own_pid_) + " with " +
                   std::to_string(GetProcessorCount(reg_)) + " CPU's",
               false);
}

bool Tostrumsvc::LoadRules() {
  AffinityRuleTable::LoadResult result;
  try {
    result = rules_.LoadAffinityRules(reg_);
  } catch (const std::exception&) {
    result.ok = false;
  }
  if (!result.ok) {
    write_event_("Failed to read the affinity rules", true);
    return false;
  }
  if (!result.broken.empty()) {
    write_event_(
        "Affinity rules ignored, they cannot be read: " + platform::Join(result.broken, ", "),
        true);
    return false;
  }
  return true;
}

// stop_requested_ is only a flag for the caller: the tick still applies rules and counts toward a
// reload.
void Tostrumsvc::Timer1Timer() {
  try {
    tracker_.TakeProcessSnapshot();
  } catch (const std::exception&) {
    write_event_("Failed to take processSnapshot.  Resetting service parameters", true);
    try {
      tracker_.ResetProcessTracker();
    } catch (const std::exception&) {
      write_event_("Failed to reset service parameters.  Stopping service", true);
      stop_requested_ = true;
    }
    try {
      tracker_.TakeProcessSnapshot();
    } catch (const std::exception&) {
      write_event_("Failed to take processSnapshot after reset, stopping service", true);
      stop_requested_ = true;
    }
  }
  ApplyNewProcesses();
  // With reload_ticks_ 3 the counter goes 1, 2, then 3 reloads and returns to 0; a failed
  // LoadRules does not skip the reapply.
  if (++tick_counter_ >= reload_ticks_) {
    tick_counter_ = 0;
    LoadRules();
    try {
      ReapplyAllRules();
    } catch (const std::exception&) {
      write_event_("Failed to reapply the affinity rules", true);
    }
  }
}

void Tostrumsvc::ApplyNewProcesses() {
  const ProcessLists& lists = tracker_.lists();
  // Bounded by the shorter list, so lists of different lengths are never read past their end.
  for (size_t i = 0; i < lists.NewNames.size() && i < lists.NewPids.size(); ++i) {
    std::optional<int32_t> pid = platform::ParseNumber<int32_t>(lists.NewPids[i]);
    if (!pid) continue;
    std::string name = platform::ToUpperAscii(lists.NewNames[i]);
    ApplyAffinity(name, *pid);
    ApplyPriority(name, *pid);
  }
}

void Tostrumsvc::ApplyAffinity(const std::string& name, int32_t pid) {
  int i = rules_.Find(name);
  if (i < 0) return;
  AffinityRule& rule = rules_.rule(i);
  // Static 1 sets the whole mask; any other value is balanced.
  if (rule.Static == 1) {
    control_.SetAffinity(pid, static_cast<uint32_t>(rule.Mask));
    return;
  }
  // Balanced: only processors that exist take part, so that a mask naming missing ones
  // still spreads over the others.
  uint32_t allowed = static_cast<uint32_t>(rule.Mask);
  int n = cpus_.processor_count();
  // Trace: 2 processors and mask 0b110 give 0b010, while 0b1100 leaves nothing and the whole mask
  // is kept; counts of 32 or more are skipped because shifting a 32-bit 1 by 32 is undefined.
  if (n > 0 && n < 32) {
    uint32_t existing = allowed & ((uint32_t{1} << n) - 1);
    if (existing != 0) allowed = existing;
  }
  // Stored back so the next process under this rule continues the round from here.
  rule.Current = static_cast<int32_t>(cpus_.NextCpu(static_cast<uint32_t>(rule.Current), allowed));
  control_.SetAffinity(pid, static_cast<uint32_t>(rule.Current));
}

void Tostrumsvc::ApplyPriority(const std::string& name, int32_t pid) {
  int i = rules_.Find(name);
  if (i < 0) return;
  auto nice = PriorityNice(rules_.rules()[i].Priority);
  // Numbers with no nice value, such as 6, set nothing, while affinity was already applied.
  if (!nice) return;
  control_.SetNice(pid, *nice);
}

void Tostrumsvc::ReapplyAllRules() {
  // A throw here reaches Timer1Timer's catch; the loop walks the full process list, not only the
  // new ones.
  tracker_.TakeProcessSnapshot();
  const ProcessLists& lists = tracker_.lists();
  for (size_t i = 0; i < lists.Names.size() && i < lists.Table.size(); ++i) {
    std::string name = platform::ToUpperAscii(lists.Names[i]);
    ApplyAffinity(name, lists.Table[i].ProcessId);
    ApplyPriority(name, lists.Table[i].ProcessId);
  }
}

}  // namespace kavu::nostrel
