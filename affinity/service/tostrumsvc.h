#pragma once

#include <functional>
#include <string>

#include "affinity/service/process_control.h"
#include "affinity/service/process_tracker.h"
#include "platform/registry/registry.h"
#include "shared/affinity_rules.h"
#include "shared/affinity_support.h"

namespace kavu::nostrel {

inline constexpr const char* kServiceName = "ostrumsvc";
inline constexpr const char* kServiceInstallName = "OSTRUMSVC";
inline constexpr const char* kDisplayName = "Kavu Server Processor Affinity Control";
inline constexpr const char* kEventSource = "OSTRUM";
inline constexpr int kReloadTicks = 300;

// The work of the affinity service: the rules, the process tracker and the one-second tick
// that gives new processes their rule. All of it runs on one thread at a time.
class Tostrumsvc {
 public:
  // Writes one event of the service's source.
  using EventWriter = std::function<void(const std::string& text, bool is_error)>;

  Tostrumsvc(platform::Registry& reg, ProcessTracker& tracker, ProcessControl& control,
             EventWriter write_event, int own_pid, int reload_ticks = kReloadTicks);

  // The start of the service: tracker, rules and the start event.
  void ServiceStart();
  // One tick. Asks the service to stop (stop_requested) when no snapshot can be had.
  void Timer1Timer();
  void ResetTickCounter() { tick_counter_ = 0; }

  void ApplyAffinity(const std::string& name, int32_t pid);
  void ApplyPriority(const std::string& name, int32_t pid);
  // A fresh snapshot, then the rules for every process in it; throws when the snapshot fails.
  void ReapplyAllRules();
  // Reads the rules anew; false (with an error event) when they could not all be read.
  bool LoadRules();

  bool stop_requested() const { return stop_requested_; }
  const AffinityRuleTable& rules() const { return rules_; }
  const AffinitySupport& cpus() const { return cpus_; }
  int tick_counter() const { return tick_counter_; }

 private:
  void ApplyNewProcesses();

  platform::Registry& reg_;
  ProcessTracker& tracker_;
  ProcessControl& control_;
  EventWriter write_event_;
  int own_pid_;
  int reload_ticks_;
  AffinitySupport cpus_;
  AffinityRuleTable rules_;
  int tick_counter_ = 0;
  bool stop_requested_ = false;
};

}  // namespace kavu::nostrel
