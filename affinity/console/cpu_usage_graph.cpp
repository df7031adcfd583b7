/*
 * Produces the data of the CPU usage window from ProcessCounters readings. Timer2Timer takes a
 * reading, notes the application's instances and appends one point to each of three series.
 * Timer1Timer turns the noted instances into the id list without taking a reading. Each handler
 * clears its enabled flag first and sets it again only at its end. FormCreate takes the first
 * reading that StartGraph's instance scan uses.
 */
#include "affinity/console/cpu_usage_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "affinity/console/affinity_console.h"
#include "platform/base/number.h"
#include "platform/base/text.h"
#include "shared/affinity_rules.h"

namespace kavu::morsk {

using platform::Hive;

std::string IdText(const shared::TCounterValue& value) {
  if (const int32_t* i = std::get_if<int32_t>(&value)) return std::to_string(*i);
  const double* d = std::get_if<double>(&value);
  if (d == nullptr) return "";
  char text[64];
  if (std::isfinite(*d) && std::fabs(*d) < 1e5) {
    // Five significant digits, then shown with two decimals.
    char rounded[64];
    std::snprintf(rounded, sizeof rounded, "%.5g", *d);
    // For example, 1234.5678 becomes "1234.6" after the first step and "1234.60" after the second;
    // 123456.0 takes the other branch and gives "1.2346E+05".
    std::snprintf(text, sizeof text, "%.2f", std::strtod(rounded, nullptr));
  } else {
    std::snprintf(text, sizeof text, "%.4E", *d);
  }
  return text;
}

CpuUsageGraph::CpuUsageGraph(platform::Registry& reg, ProcessCounters& counters)
    : reg_(reg), counters_(counters) {}

std::string CpuUsageGraph::FormCreate() {
  timer1_enabled_ = timer2_enabled_ = false;
  next_x_ = 0;
  try {
    return counters_.Open();
  } catch (const std::exception& e) {
    return e.what();
  }
}

void CpuUsageGraph::StartGraph() {
  quota_ = static_cast<int32_t>(
      platform::ReadRegDword(reg_, Hive::kLocalMachine, AppKey(app_), "Preferred CPU").value_or(0));
  selected_pid_ = 0;
  cpu_.clear();
  quota_series_.clear();
  no_quota_.clear();
  for (int x = 0; x < kPoints; ++x) {
    cpu_.push_back({x, 0});
    quota_series_.push_back({x, static_cast<double>(quota_)});
    no_quota_.push_back({x, 0});
  }
  // Points 0 to 49 are prefilled, so the first Timer2Timer adds x = 50 and drops x = 0.
  next_x_ = kPoints;
  try {
    NoteInstances();  // the list's first update reads the reading of FormCreate
  } catch (const std::exception&) {
    seen_.clear();  // the graph's first reading tries again
  }
  timer1_enabled_ = timer2_enabled_ = true;
}

bool CpuUsageGraph::IsApplication(int instance) {
  std::string name = platform::ToUpperAscii(counters_.InstanceName(instance));
  // A name without a dot gets ".EXE" appended, so "notepad" compares as "NOTEPAD.EXE".
  if (name.find('.') == std::string::npos) name += ".EXE";
  return name == app_;  // a key name in lower case never matches
}

void CpuUsageGraph::NoteInstances() {
  seen_.clear();
  const int n = counters_.InstanceCount();
  for (int i = 0; i < n; ++i) {
    // The name first: it is cheaper than a counter value, and most processes are others.
    if (IsApplication(i)) seen_.push_back({i, counters_.ProcessId(i)});
  }
}

void CpuUsageGraph::Timer1Timer() {
  timer1_enabled_ = false;
  std::vector<std::string> now;
  now.reserve(seen_.size());
  for (const Seen& s : seen_) now.push_back(IdText(s.id));
  const std::unordered_set<std::string> running(now.begin(), now.end());
  // Ids no longer running are dropped while the survivors keep their order; new ids are appended
  // once each, because the listed set collapses duplicates in the reading.
  std::erase_if(ids_, [&](const std::string& id) { return running.count(id) == 0; });
  std::unordered_set<std::string> listed(ids_.begin(), ids_.end());
  for (const std::string& id : now) {
    if (listed.insert(id).second) ids_.push_back(id);
  }
  timer1_enabled_ = true;
}

double CpuUsageGraph::SelectedProcessorTime() {
  if (selected_pid_ == 0) return 0;
  // The process is found again by its id in every reading; once it is gone it reads 0.
  for (const Seen& s : seen_) {
    // Ids that are empty or text cannot name a process and are skipped; any other id is compared
    // as a number with the picked pid.
    if (std::holds_alternative<std::monostate>(s.id) || std::holds_alternative<std::string>(s.id)) {
      continue;
    }
    if (shared::CounterValueToDouble(s.id) != selected_pid_) continue;
    shared::TCounterValue cpu = counters_.ProcessorTime(s.instance);
    if (std::holds_alternative<int32_t>(cpu) || std::holds_alternative<double>(cpu)) {
      return shared::CounterValueToDouble(cpu);
    }
    return 0;
  }
  return 0;
}

bool CpuUsageGraph::RealtimeTest() const {
  if (selected_pid_ == 0) return false;
  const std::string key = std::string(kAffinityBaseKey) + "Status\\Realtime";
  if (reg_.OpenKey(Hive::kLocalMachine, key) != platform::kErrorSuccess) return false;
  // The process counts as realtime when the Realtime status key has a value named by its decimal
  // pid; nothing picked or no such key gives false.
  return reg_.QueryValue(Hive::kLocalMachine, key, std::to_string(selected_pid_), nullptr) ==
         platform::kErrorSuccess;
}

void CpuUsageGraph::Timer2Timer() {
  timer2_enabled_ = false;
  counters_.TakeReading();
  NoteInstances();
  quota_series_.push_back({next_x_, static_cast<double>(quota_)});
  const double cpu = SelectedProcessorTime();
  cpu_.push_back({next_x_, cpu});
  realtime_ = RealtimeTest();
  // For example, realtime with quota 50 and 25 CPU gives 50; without realtime, or with quota 0,
  // the CPU value is used as it is. Results of 100 or more are drawn as 99.5.
  double no_quota = realtime_ && quota_ != 0 ? cpu / quota_ * 100 : cpu;
  if (no_quota >= 100) no_quota = 99.5;
  no_quota_.push_back({next_x_, no_quota});
  no_quota_.pop_front();
  quota_series_.pop_front();
  cpu_.pop_front();
  ++next_x_;
  timer2_enabled_ = true;
}

void CpuUsageGraph::ListBox1Click(const std::string& id_text) {
  std::optional<int32_t> pid = platform::ParseNumber<int32_t>(id_text);
  if (!pid) return;
  selected_pid_ = *pid;
}

void CpuUsageGraph::Button2Click() {
  // The caption acts as the state: a click while it reads "&Pause" stops both timers, and a click
  // under any other caption starts them.
  const bool pause = pause_caption_ == "&Pause";
  timer1_enabled_ = timer2_enabled_ = !pause;
  pause_caption_ = pause ? "&Start" : "&Pause";
}

}  // namespace kavu::morsk
