#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "affinity/console/process_counters.h"
#include "platform/registry/registry.h"

namespace kavu::morsk {

// The CPU usage window's work: the ids of one application's processes and the last 50
// readings of the picked process's processor time beside its quota. Each timer handler
// leaves its timer off when the reader fails, until Pause and Start.
class CpuUsageGraph {
 public:
  static constexpr int kPoints = 50;

  struct Point {
    int x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
  };

  CpuUsageGraph(platform::Registry& reg, ProcessCounters& counters);

  // The first reading; the failure text that ends the window, else empty.
  std::string FormCreate();
  void SetApplication(const std::string& app) { app_ = app; }
  std::string Caption() const { return "CPU usage for " + app_; }
  // Reads the quota, fills the series with 50 points and starts both timers.
  void StartGraph();

  // Updates the process list from the last reading; takes none of its own.
  void Timer1Timer();
  // Takes a reading and adds one point to each series.
  void Timer2Timer();
  // Picks the process whose id the list shows as `id_text`.
  void ListBox1Click(const std::string& id_text);
  // "&Pause" stops both timers, "&Start" resumes them.
  void Button2Click();

  const std::deque<Point>& cpu() const { return cpu_; }
  const std::deque<Point>& quota() const { return quota_series_; }
  const std::deque<Point>& no_quota() const { return no_quota_; }
  const std::vector<std::string>& ids() const { return ids_; }
  int32_t quota_value() const { return quota_; }
  int32_t selected_pid() const { return selected_pid_; }
  bool realtime() const { return realtime_; }
  int next_x() const { return next_x_; }
  bool timer1_enabled() const { return timer1_enabled_; }
  bool timer2_enabled() const { return timer2_enabled_; }
  const std::string& pause_caption() const { return pause_caption_; }

 private:
  // Whether instance i is a process of the application.
  bool IsApplication(int instance);
  // Notes the application's instances of the reading just taken, with their ids.
  void NoteInstances();
  bool RealtimeTest() const;
  double SelectedProcessorTime();

  platform::Registry& reg_;
  ProcessCounters& counters_;
  std::string app_;
  int32_t quota_ = 0;
  int32_t selected_pid_ = 0;  // 0: nothing picked
  int next_x_ = 0;
  bool realtime_ = false;
  bool timer1_enabled_ = false;
  bool timer2_enabled_ = false;
  std::string pause_caption_ = "&Pause";
  std::deque<Point> cpu_, quota_series_, no_quota_;
  std::vector<std::string> ids_;

  struct Seen {
    int instance = 0;
    shared::TCounterValue id;
  };
  std::vector<Seen> seen_;  // of the last reading
};

// An "ID Process" value as the list shows it: an integer in decimal, a floating-point value
// with two decimals of five significant digits; empty for none or text.
std::string IdText(const shared::TCounterValue& value);

}  // namespace kavu::morsk
