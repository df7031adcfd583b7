#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "shared/performance_data_context.h"

namespace kavu::shared {

// A counter's value: none, a 32-bit integer, a double or text.
using TCounterValue = std::variant<std::monostate, int32_t, double, std::string>;

class TPerformanceData;
class TPerformanceDataResult;

// One reading of the performance data: the block as the query returned it. Every offset and
// length of the block is checked when it is taken; a block that points outside itself is
// refused as an invalid block.
class TPerformanceDataSnapshot {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);  // "no such position"
  static constexpr size_t kInitialBufferSize = 1 << 20;
  static constexpr size_t kBufferGrowth = 16 << 10;
  static constexpr size_t kMaxBufferSize = 64 << 20;
  static constexpr int kMaxNotReadyRetries = 50;
  static constexpr int kMaxParentLevels = 8;

  // Takes one reading for `owner`; throws when it cannot.
  explicit TPerformanceDataSnapshot(TPerformanceData& owner);

  int GetObjectCount() const;
  size_t GetObjectHeader(int object_index);
  int GetObjectCounterCount(int object_index);
  size_t GetObjectCounterHeader(int object_index, int counter_index);
  std::string GetObjectCounterName(int object_index, int counter_index);
  int GetObjectCounterScale(int object_index, int counter_index);
  int GetObjectInstanceCount(int object_index);
  size_t GetObjectInstanceHeader(int object_index, int instance_index);
  std::string GetObjectInstanceName(int object_index, int instance_index);
  std::string GetObjectName(int object_index);
  // Position of the counter's raw value; kNone (with both outputs kNone) when there is none.
  size_t GetRawData(int object_index, int counter_index, int instance_index, size_t* object_header,
                    size_t* counter_definition);

  // The instance of `previous` that instance `instance_index` of this reading follows. The
  // object "Process" pairs its instances by "ID Process" (the k-th instance of an id with the
  // k-th before), so that a process that ended shifts no other; -1 when it has none. Every
  // other object pairs them by position: the same index, whether the reading before has it
  // or not (its raw values then count as 0).
  int PredecessorOf(int object_index, int instance_index, TPerformanceDataSnapshot& previous);

  bool Valid() const { return valid_; }
  const std::vector<uint8_t>& Buffer() const { return buffer_; }

  // Fields of the block, read with a bounds check (std::out_of_range past the end).
  uint32_t U32(size_t at) const;
  int32_t I32(size_t at) const { return static_cast<int32_t>(U32(at)); }
  int64_t I64(size_t at) const;

 private:
  void Read(TPerformanceData& owner);
  void Validate();
  std::string InstanceName(int object_index, int instance_index, int level);
  void PutU32(size_t at, uint32_t value);
  // The name at the position kept in a name slot of the block; the position is looked up by
  // the title index at `title_index_at` while the slot holds 0, and then kept in the slot.
  std::string NameFromSlot(size_t slot, size_t title_index_at);
  // The 32-bit field at `field` of object `object_index`'s header, 0 without the object; an
  // error is reported with `text`(step, message) and passed on.
  template <typename Text>
  int ObjectFieldOrZero(int object_index, size_t field, Text&& text);
  // The "ID Process" of every instance of object `object_index`; empty when the object is not
  // "Process" or lacks that counter.
  std::vector<int64_t> ProcessIds(int object_index);

  // Where an object and each of its instances start, found when the block was checked, and
  // the instances of the reading before that they follow, once asked for.
  struct ObjectIndex {
    size_t header = 0;
    std::vector<size_t> instances;
    bool paired = false;
    bool by_id = false;
    std::vector<int> predecessors;
  };

  TPerformanceData& owner_;
  std::vector<uint8_t> buffer_;
  std::vector<ObjectIndex> objects_;
  bool valid_ = false;
  int cached_object_index_ = -1;
  size_t cached_object_header_ = kNone;
};

// A reader of one performance object on this or another machine, keeping its last two
// readings. Every operation reports an error that reaches it under "TESSARD" and passes it
// on; errors are exceptions derived from std::exception.
class TPerformanceData {
 public:
  explicit TPerformanceData(PerformanceDataContext context);
  ~TPerformanceData();
  TPerformanceData(const TPerformanceData&) = delete;
  TPerformanceData& operator=(const TPerformanceData&) = delete;

  const std::string& PerformanceObject() const { return performance_object_; }
  void SetPerformanceObject(const std::string& value);
  const std::string& RemoteMachine() const { return remote_machine_; }
  void SetRemoteMachine(const std::string& value);

  void Initialize();
  void TakeSnapshot();
  int GetObjectCount();
  std::string GetObjectName(int object_index);
  int GetObjectCounterCount(int object_index);
  std::string GetObjectCounterName(int object_index, int counter_index);
  int GetObjectCounterScale(int object_index, int counter_index);
  int GetObjectInstanceCount(int object_index);
  std::string GetObjectInstanceName(int object_index, int instance_index);
  // Position of the name of a title index in CounterNames; their count when it is missing.
  int LookupObjectName(uint32_t title_index);
  // Computes the result's Value and Units from the two last readings. A counter that needs
  // the reading before gives none for an instance that has no predecessor there.
  void GetCounterResult(TPerformanceDataResult& result);
  // The instance of the previous reading that instance `instance_index` of the current one
  // follows (see TPerformanceDataSnapshot::PredecessorOf); -1 without one or without a
  // previous reading.
  int PreviousInstanceIndex(int object_index, int instance_index);

  bool Initialised() const { return initialised_; }
  const std::vector<std::string>& CounterNames() const { return counter_names_; }
  const std::vector<std::string>& HelpTexts() const { return help_texts_; }
  TPerformanceDataSnapshot* CurrentSnapshot() const { return current_.get(); }
  TPerformanceDataSnapshot* PreviousSnapshot() const { return previous_.get(); }
  const PerformanceDataContext& context() const { return context_; }
  platform::EventLog* log() const { return context_.event_log; }
  platform::Clock& clock() const;
  // The key the readings are asked of (HKEY_PERFORMANCE_DATA here or on RemoteMachine).
  platform::Registry* PerformanceKey() const { return performance_key_; }

 private:
  TPerformanceDataSnapshot& Current();
  // Initialises, then returns `read` of the current reading; an error is reported with
  // `text`(step, message) and passed on.
  template <typename Read, typename Text>
  auto ReadCurrent(Read&& read, Text&& text);
  TCounterValue ComputeCounter(TPerformanceDataSnapshot& cur, TPerformanceDataSnapshot& prev,
                               const TPerformanceDataResult& r, int prev_instance, size_t pos,
                               size_t obj, size_t def, size_t prev_pos, size_t prev_obj);

  PerformanceDataContext context_;
  std::string performance_object_ = "Global";
  std::string remote_machine_;
  platform::Registry* performance_key_ = nullptr;
  std::unique_ptr<platform::Registry> remote_key_;
  std::unique_ptr<TPerformanceDataSnapshot> previous_;
  std::unique_ptr<TPerformanceDataSnapshot> current_;
  bool initialised_ = false;
  std::vector<std::string> counter_names_;
  std::vector<std::string> help_texts_;
};

// Names one counter of one instance, returns its value and keeps statistics of the values
// it returned.
class TPerformanceDataResult {
 public:
  TPerformanceDataResult() { Reset(); }

  void Reset();

  int CounterIndex() const { return counter_index_; }
  void SetCounterIndex(int value) {
    counter_index_ = value;
    scale_from_counter_ = true;
  }
  int ObjectIndex() const { return object_index_; }
  void SetObjectIndex(int value) { object_index_ = value; }
  int InstanceIndex() const { return instance_index_; }
  void SetInstanceIndex(int value) { instance_index_ = value; }
  TPerformanceData* Parent() const { return parent_; }
  void SetParent(TPerformanceData* parent) { parent_ = parent; }

  // The counter definition's DefaultScale after SetCounterIndex, else the scale last set.
  int GetScale();
  void SetScale(int value) {
    scale_ = value;
    scale_from_counter_ = false;
  }

  // Computes a fresh value through Parent (the stored one without a Parent) and adds it to
  // the statistics.
  TCounterValue GetValue();

  const TCounterValue& Value() const { return value_; }
  const std::string& Units() const { return units_; }
  const TCounterValue& Min() const { return min_; }
  const TCounterValue& Max() const { return max_; }
  double Sum() const { return sum_; }
  int Count() const { return count_; }
  bool HasValues() const { return has_values_; }

 private:
  friend class TPerformanceData;

  int counter_index_ = 0;
  int object_index_ = 0;
  int instance_index_ = 0;
  TPerformanceData* parent_ = nullptr;
  bool scale_from_counter_ = false;
  int scale_ = 0;
  TCounterValue value_;
  std::string units_;
  TCounterValue min_, max_;
  double sum_ = 0;
  int count_ = 0;
  bool has_values_ = false;
};

// The value as a double: integers and doubles as they are; none and text throw.
double CounterValueToDouble(const TCounterValue& value);

}  // namespace kavu::shared
