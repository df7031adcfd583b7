/*
 * Reads per-process counters through a TPerformanceData reader. The constructor points the reader
 * at object "230" and ties result_ to it. Open takes the first snapshot and looks up the index of
 * the "Process" object and of its two counters. The accessors then read from the latest snapshot.
 * Open must succeed before any other call, because object_, processor_time_ and id_process_ stay
 * -1 until it finds them. Every value read reuses result_, setting its counter and instance
 * indices just before GetValue.
 */
#include "affinity/console/process_counters.h"

namespace kavu::morsk {

PerformanceCounters::PerformanceCounters(shared::PerformanceDataContext context)
    : data_(std::make_unique<shared::TPerformanceData>(std::move(context))) {
  data_->SetPerformanceObject("230");
  // data_ is declared before result_, so the reader that result_ points to is built first and
  // destroyed last.
  result_.SetParent(data_.get());
}

PerformanceCounters::~PerformanceCounters() = default;

std::string PerformanceCounters::Open() {
  data_->TakeSnapshot();
  // The last match of each name, as the reader lists them.
  for (int i = 0; i < data_->GetObjectCount(); ++i) {
    if (data_->GetObjectName(i) == "Process") object_ = i;
  }
  if (object_ < 0) return "Cannot locate performance counters";
  for (int c = 0; c < data_->GetObjectCounterCount(object_); ++c) {
    const std::string name = data_->GetObjectCounterName(object_, c);
    if (name == "% Processor Time") processor_time_ = c;
    if (name == "ID Process") id_process_ = c;
  }
  // Processor time is checked first, so when both counters are missing the text names "% Processor
  // Time".
  if (processor_time_ < 0) return "Cannot locate % Processor Time object";
  if (id_process_ < 0) return "Cannot locate ID Process object";
  // Only the object index is fixed here; Value sets the counter and instance on each read.
  result_.SetObjectIndex(object_);
  return "";
}

void PerformanceCounters::TakeReading() { data_->TakeSnapshot(); }

int PerformanceCounters::InstanceCount() { return data_->GetObjectInstanceCount(object_); }

std::string PerformanceCounters::InstanceName(int instance) {
  return data_->GetObjectInstanceName(object_, instance);
}

shared::TCounterValue PerformanceCounters::Value(int counter, int instance) {
  result_.SetCounterIndex(counter);
  result_.SetInstanceIndex(instance);
  return result_.GetValue();
}

shared::TCounterValue PerformanceCounters::ProcessId(int instance) {
  return Value(id_process_, instance);
}

shared::TCounterValue PerformanceCounters::ProcessorTime(int instance) {
  return Value(processor_time_, instance);
}

}  // namespace kavu::morsk
