/*
 * Holds one reading of the performance data block as a byte buffer and answers questions about it
 * by byte offsets. Read fetches the block from the registry, retrying while it grows or the system
 * is busy. Validate then walks every object once, checks each header, name and counter block
 * against the buffer, and records where each object and instance starts. The queries build on each
 * other: GetObjectHeader, then counter and instance headers, then GetRawData for a value's
 * position, all reading through bounds-checked U32 and I64. Most are wrapped in Reported, so a
 * failure is logged with the method name and step before being passed on.
 */
#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "platform/perfdata/perf_layout.h"
#include "shared/cmp_performance_data.h"
#include "shared/cmp_performance_data_internal.h"

namespace kavu::shared {

namespace perf = platform::perf;
using detail::Reported;

namespace {

using S = std::string;

// Definitions lie back to back at this stride after an object's header; Validate and
// GetObjectCounterHeader both rely on it.
constexpr size_t kDefinitionSize = sizeof(perf::PerfCounterDefinition);

// Bytes of a raw value that a counter of this type reads at its offset.
uint64_t RawSize(uint32_t type) {
  // Text counters count only their length word here; sizes not listed count 0 and add nothing to
  // the required block length.
  switch (type & perf::kSizeMask) {
    case perf::kSizeDword:
      return 4;
    case perf::kSizeLarge:
      return 8;
    case perf::kSizeVariableLen:
      return 4;  // the length word of a text
  }
  return 0;
}

[[noreturn]] void InvalidBlock() { throw std::runtime_error("Invalid performance data block"); }

// For each id of `now`, the index in `before` of the same id: the k-th instance of an id
// follows the k-th instance of that id before ("Idle" and "_Total" share id 0); -1 when
// `before` has no such one.
std::vector<int> PairById(const std::vector<int64_t>& now, const std::vector<int64_t>& before) {
  // Both id lists are stable-sorted by id, keeping equal ids in their original order, then merged
  // in one pass, with each earlier index used at most once. Example: now [0, 8, 0, 12] and before
  // [4, 0, 8] give [1, 2, -1, -1]: the first 0 takes before[1], the second 0 finds no second 0, 8
  // takes before[2] and 12 has no match.
  auto by_id = [](const std::vector<int64_t>& ids) {
    std::vector<int> order(ids.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&ids](int a, int b) {
      return ids[static_cast<size_t>(a)] < ids[static_cast<size_t>(b)];
    });
    return order;
  };
  const std::vector<int> a = by_id(now), b = by_id(before);
  std::vector<int> out(now.size(), -1);
  size_t j = 0;
  for (int i : a) {
    const int64_t id = now[static_cast<size_t>(i)];
    while (j < b.size() && before[static_cast<size_t>(b[j])] < id) ++j;
    if (j < b.size() && before[static_cast<size_t>(b[j])] == id)
      out[static_cast<size_t>(i)] = b[j++];
  }
  return out;
}

}  // namespace

TPerformanceDataSnapshot::TPerformanceDataSnapshot(TPerformanceData& owner) : owner_(owner) {
  // Read runs in the constructor and rethrows on failure, so construction fails instead of
  // producing an empty snapshot.
  Read(owner);
}

uint32_t TPerformanceDataSnapshot::U32(size_t at) const {
  // The check is written as a subtraction so at + 4 cannot overflow; memcpy reads unaligned
  // offsets in host byte order.
  if (at > buffer_.size() || buffer_.size() - at < 4)
    throw std::out_of_range("Read beyond the performance data block");
  uint32_t v;
  std::memcpy(&v, buffer_.data() + at, 4);
  return v;
}

int64_t TPerformanceDataSnapshot::I64(size_t at) const {
  if (at > buffer_.size() || buffer_.size() - at < 8)
    throw std::out_of_range("Read beyond the performance data block");
  int64_t v;
  std::memcpy(&v, buffer_.data() + at, 8);
  return v;
}

void TPerformanceDataSnapshot::PutU32(size_t at, uint32_t value) {
  if (at > buffer_.size() || buffer_.size() - at < 4)
    throw std::out_of_range("Write beyond the performance data block");
  std::memcpy(buffer_.data() + at, &value, 4);
}

std::string TPerformanceDataSnapshot::NameFromSlot(size_t slot, size_t title_index_at) {
  // The name-title field is reused as a cache of the name index: when it is 0 the index is looked
  // up from the title index and written back into the buffer, so later calls skip the lookup. An
  // index beyond the owner's name table is shown as its number.
  uint32_t pos = U32(slot);
  if (pos == 0) pos = static_cast<uint32_t>(owner_.LookupObjectName(U32(title_index_at)));
  PutU32(slot, pos);
  const auto& names = owner_.CounterNames();
  return pos < names.size() ? names[pos] : std::to_string(pos);
}

void TPerformanceDataSnapshot::Read(TPerformanceData& owner) {
  // p records the step reached, for the error message. byte_count is never passed to QueryValue;
  // it only tracks how far the data has grown, so that growth past kMaxBufferSize ends the loop.
  int retries = 0;
  int p = 0;
  try {
    p = 1;
    cached_object_index_ = -1;
    const std::string value_name = owner.PerformanceObject();
    p = 2;
    size_t byte_count = kInitialBufferSize;
    platform::Registry* key = owner.PerformanceKey();
    for (;;) {
      p = 3;
      if (key == nullptr) throw std::runtime_error("Invalid buffer");
      p = 4;
      platform::RegValue value;
      platform::RegResult r;
      try {
        r = key->QueryValue(platform::Hive::kPerformanceData, "", value_name, &value);
      } catch (const std::exception& e) {
        ReportComponentError(owner.log(),
                             "TPerformanceDataSnapShot.Create failed at p = " + std::to_string(p) +
                                 " with error = " + e.what() +
                                 ".  Trying GetMem then Flagging ERROR_MORE_DATA to for retry of "
                                 "RegQuery (NOTE: This may cause a memory leak)");
        // A failing query is treated as a request for more data, so each such failure adds one
        // growth step and repeated failures end at kMaxBufferSize.
        r = platform::kErrorMoreData;
        value.data.clear();
      }
      if (r == platform::kErrorSuccess && value.data.size() > byte_count) {
        // The data does not fit: grow in 16 KiB steps until it would, and ask again.
        r = platform::kErrorMoreData;
        // Example with byte_count 100, kBufferGrowth 16 and 140 bytes of data: steps = (40 + 15) /
        // 16 = 3, byte_count becomes 132 here and 148 after the growth step below, just enough to
        // hold the data.
        size_t steps = (value.data.size() - byte_count + kBufferGrowth - 1) / kBufferGrowth;
        byte_count += (steps - 1) * kBufferGrowth;
      }
      if (r == platform::kErrorMoreData) {
        p = 5;
        byte_count += kBufferGrowth;
        if (byte_count > kMaxBufferSize) throw EOSError(platform::kErrorMoreData);
        continue;
      }
      // Each not-ready answer sleeps 100 ms, and the read gives up after kMaxNotReadyRetries; a
      // success after retries is logged below.
      if (r == platform::kErrorNotReady) {
        p = 6;
        owner.clock().SleepFor(std::chrono::milliseconds(100));
        if (++retries >= kMaxNotReadyRetries) throw EOSError(platform::kErrorNotReady);
        continue;
      }
      p = 7;
      if (r != platform::kErrorSuccess) throw EOSError(static_cast<uint32_t>(r));
      buffer_ = std::move(value.data);
      break;
    }
    p = 8;
    if (retries > 0) {
      ReportComponentError(owner.log(),
                           "The system appears to be busy, performance counter access "
                           "succeeded after " +
                               std::to_string(retries) + " retries.");
    }
    p = 9;
    buffer_.shrink_to_fit();
    p = 10;
    // The block must at least hold its header and start with the four UTF-16 units of "PERF" (8
    // bytes; the terminator is not compared).
    if (buffer_.size() < sizeof(perf::PerfDataBlock) ||
        std::memcmp(buffer_.data(), u"PERF", 8) != 0) {
      InvalidBlock();
    }
    // valid_ is set only after Validate succeeds; on any failure the buffer is cleared, the step
    // and retry count are logged and the exception is rethrown.
    Validate();
    p = 11;
    valid_ = true;
  } catch (const std::exception& e) {
    buffer_.clear();
    ReportComponentError(owner.log(), "  -  Exception in TPerformanceDataSnapshot.Create - p = " +
                                          std::to_string(p) + " error is " + e.what() +
                                          ". Registry access retry count was " +
                                          std::to_string(retries));
    throw;
  }
}

// Walks the whole block once and refuses it when any header, name or counter lies outside
// it; remembers where each object and instance starts.
void TPerformanceDataSnapshot::Validate() {
  objects_.clear();
  // Offsets are kept in 64 bits so sums of 32-bit header fields cannot wrap. The first object
  // starts at the block's header length and each next one at the previous object's end, found from
  // its total length.
  const uint64_t size = buffer_.size();
  auto need = [&](uint64_t end) {
    if (end > size) InvalidBlock();
  };
  uint64_t o = U32(offsetof(perf::PerfDataBlock, HeaderLength));
  uint32_t n = U32(offsetof(perf::PerfDataBlock, NumObjectTypes));
  for (uint32_t i = 0; i < n; ++i) {
    need(o + sizeof(perf::PerfObjectType));
    uint64_t total = U32(o + offsetof(perf::PerfObjectType, TotalByteLength));
    uint64_t header = U32(o + offsetof(perf::PerfObjectType, HeaderLength));
    uint64_t counters = U32(o + offsetof(perf::PerfObjectType, NumCounters));
    int32_t instances = I32(o + offsetof(perf::PerfObjectType, NumInstances));
    uint64_t end = o + total;
    if (total < sizeof(perf::PerfObjectType)) InvalidBlock();
    need(end);
    // All counter definitions must lie inside the object.
    uint64_t defs_end = o + header + counters * kDefinitionSize;
    if (defs_end > end) InvalidBlock();
    // counter_need is the furthest byte any definition reads (offset plus raw size); every counter
    // block must be at least that long, so a value read at a definition's offset in any block
    // stays inside it. Example: offsets 8 (dword) and 16 (large) give 24.
    uint64_t counter_need = 0;
    for (uint64_t c = 0; c < counters; ++c) {
      size_t def = static_cast<size_t>(o + header + c * kDefinitionSize);
      uint64_t at = U32(def + offsetof(perf::PerfCounterDefinition, CounterOffset));
      uint32_t type = U32(def + offsetof(perf::PerfCounterDefinition, CounterType));
      counter_need = std::max(counter_need, at + RawSize(type));
    }
    // Each counter block starts with its own length, must hold at least the block header and end
    // inside the object; the lambda returns where the next item begins.
    auto check_block = [&](uint64_t block) {
      need(block + sizeof(perf::PerfCounterBlock));
      if (block + 4 > end) InvalidBlock();
      uint64_t length = U32(static_cast<size_t>(block));
      if (length < sizeof(perf::PerfCounterBlock) || block + length > end ||
          counter_need > length) {
        InvalidBlock();
      }
      return block + length;
    };
    ObjectIndex entry;
    entry.header = static_cast<size_t>(o);
    // An object without instances has one counter block right after its definitions. Otherwise
    // each instance definition is followed by its counter block, and the next instance starts
    // after that block. A negative count other than kNoInstances is rejected; a count of 0 records
    // no instances.
    if (instances == perf::kNoInstances) {
      check_block(defs_end);
    } else if (instances < 0) {
      InvalidBlock();
    } else {
      uint64_t at = defs_end;
      for (int32_t k = 0; k < instances; ++k) {
        if (at + sizeof(perf::PerfInstanceDefinition) > end) InvalidBlock();
        uint64_t length = U32(static_cast<size_t>(at));
        // The instance name is addressed from the start of the instance definition and must end
        // inside the object.
        uint64_t name_at = at + U32(at + offsetof(perf::PerfInstanceDefinition, NameOffset));
        uint64_t name_len = U32(at + offsetof(perf::PerfInstanceDefinition, NameLength));
        if (length < sizeof(perf::PerfInstanceDefinition) || name_at + name_len > end)
          InvalidBlock();
        entry.instances.push_back(static_cast<size_t>(at));
        at = check_block(at + length);
      }
    }
    objects_.push_back(std::move(entry));
    o = end;
  }
}

// 0 until Read has validated the buffer; afterwards the block's object count, which Validate used
// to build objects_.
int TPerformanceDataSnapshot::GetObjectCount() const {
  return Reported(
      owner_.log(),
      [&](int& p) {
        p = 1;
        return valid_ ? I32(offsetof(perf::PerfDataBlock, NumObjectTypes)) : 0;
      },
      [](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceDataSnapshot.GetObjectCount - p = " + p +
               " - message = " + m;
      });
}

// A one-entry cache holds the last object asked for, and Read resets it to -1. Past the cache
// check, negative indexes give kNone and indexes past the object count throw.
size_t TPerformanceDataSnapshot::GetObjectHeader(int i) {
  return Reported(
      owner_.log(),
      [&](int& p) -> size_t {
        p = 1;
        if (i == cached_object_index_) return cached_object_header_;
        p = 2;
        if (i < 0) return kNone;
        if (i >= GetObjectCount()) throw std::out_of_range("Object index too large");
        p = 3;
        cached_object_index_ = i;
        cached_object_header_ = objects_[static_cast<size_t>(i)].header;
        return cached_object_header_;
      },
      [i](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceDataSnapshot.GetObjectHeader - index = " +
               std::to_string(i) + " t = " + p + " - message = " + m;
      });
}

// Reads a 32-bit field of an object header, or 0 when GetObjectHeader gives kNone; text builds the
// log message on failure.
template <typename Text>
int TPerformanceDataSnapshot::ObjectFieldOrZero(int i, size_t field, Text&& text) {
  return Reported(
      owner_.log(),
      [&](int& p) {
        p = 1;
        size_t h = GetObjectHeader(i);
        p = 2;
        return h == kNone ? 0 : I32(h + field);
      },
      text);
}

int TPerformanceDataSnapshot::GetObjectCounterCount(int i) {
  return ObjectFieldOrZero(
      i, offsetof(perf::PerfObjectType, NumCounters), [i](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceDataSnapshot.GetObjectCounterCount - index = " +
               std::to_string(i) + " - p = " + p + " - message = " + m;
      });
}

// Definition c sits at the object header plus its header length plus c strides; c outside
// 0..NumCounters-1 gives kNone.
size_t TPerformanceDataSnapshot::GetObjectCounterHeader(int i, int c) {
  return Reported(
      owner_.log(),
      [&](int& p) -> size_t {
        p = 1;
        size_t h = GetObjectHeader(i);
        if (h == kNone) return kNone;
        p = 2;
        int32_t n = I32(h + offsetof(perf::PerfObjectType, NumCounters));
        if (c < 0 || c >= n) return kNone;
        p = 3;
        return h + U32(h + offsetof(perf::PerfObjectType, HeaderLength)) +
               static_cast<size_t>(c) * kDefinitionSize;
      },
      [i, c](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceDataSnapshot.GetObjectCounterHeader - "
               "objectno = " +
               std::to_string(i) + " counterno = " + std::to_string(c) + " - p = " + p +
               " - message = " + m;
      });
}

std::string TPerformanceDataSnapshot::GetObjectCounterName(int i, int c) {
  return Reported(
      owner_.log(),
      [&](int& p) -> std::string {
        p = 1;
        size_t def = GetObjectCounterHeader(i, c);
        if (def == kNone) return "";
        p = 2;
        return NameFromSlot(def + offsetof(perf::PerfCounterDefinition, CounterNameTitle),
                            def + offsetof(perf::PerfCounterDefinition, CounterNameTitleIndex));
      },
      [i, c](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceDataSnapshot.GetObjectCounterName - "
               "objectno = " +
               std::to_string(i) + " counterno = " + std::to_string(c) + " - p = " + p +
               " - message = " + m;
      });
}

// A missing definition gives scale 0.
int TPerformanceDataSnapshot::GetObjectCounterScale(int i, int c) {
  return Reported(
      owner_.log(),
      [&](int& p) {
        p = 1;
        size_t def = GetObjectCounterHeader(i, c);
        p = 2;
        return def == kNone ? 0 : I32(def + offsetof(perf::PerfCounterDefinition, DefaultScale));
      },
      [i, c](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceDataSnapshot.GetObjectCounterScale - "
               "objectno = " +
               std::to_string(i) + " counterno = " + std::to_string(c) + " - p = " + p +
               " - message = " + m;
      });
}

// Returns the raw field, so an object without instances gives perf::kNoInstances rather than 0.
int TPerformanceDataSnapshot::GetObjectInstanceCount(int i) {
  return ObjectFieldOrZero(
      i, offsetof(perf::PerfObjectType, NumInstances), [i](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceDataSnapshot.GetObjectInstanceCount - index "
               "= " +
               std::to_string(i) + " p = " + p + " - message = " + m;
      });
}

// Offsets come from those Validate recorded; counts of 0 or below, including kNoInstances, give
// kNone.
size_t TPerformanceDataSnapshot::GetObjectInstanceHeader(int i, int n) {
  return Reported(
      owner_.log(),
      [&](int& p) -> size_t {
        p = 1;
        size_t h = GetObjectHeader(i);
        if (h == kNone) return kNone;
        p = 2;
        int32_t count = I32(h + offsetof(perf::PerfObjectType, NumInstances));
        if (count <= 0 || n < 0 || n >= count) return kNone;
        p = 3;
        return objects_[static_cast<size_t>(i)].instances[static_cast<size_t>(n)];
      },
      [i, n](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceDataSnapShot.GetObjectInstanceHeader - "
               "objectno = " +
               std::to_string(i) + " instanceno = " + std::to_string(n) + " - t = " + p +
               " - message = " + m;
      });
}

// A name is prefixed by its parent's full name and "==>": a parent named "A" and an own name "B"
// give "A==>B". The parent object is the first whose title index matches; a parent instance that
// does not exist contributes an empty name, giving "==>B".
std::string TPerformanceDataSnapshot::InstanceName(int i, int n, int level) {
  size_t inst = GetObjectInstanceHeader(i, n);
  if (inst == kNone) return "";
  std::string name;
  uint32_t parent = U32(inst + offsetof(perf::PerfInstanceDefinition, ParentObjectTitleIndex));
  // A chain of parents is followed 8 levels deep at most, so a block whose instances name
  // each other as parents cannot loop.
  if (parent != 0 && level < kMaxParentLevels) {
    for (int k = 0; k < GetObjectCount(); ++k) {
      size_t h = GetObjectHeader(k);
      if (U32(h + offsetof(perf::PerfObjectType, ObjectNameTitleIndex)) != parent) continue;
      int parent_instance = static_cast<int>(
          U32(inst + offsetof(perf::PerfInstanceDefinition, ParentObjectInstance)));
      name = InstanceName(k, parent_instance, level + 1) + "==>";
      break;
    }
  }
  size_t at = inst + U32(inst + offsetof(perf::PerfInstanceDefinition, NameOffset));
  size_t units = U32(inst + offsetof(perf::PerfInstanceDefinition, NameLength)) / 2;
  // Only whole UTF-16 units are read, so an odd name length drops the last byte; the range check
  // keeps the name inside the buffer.
  if (at > buffer_.size() || (buffer_.size() - at) / 2 < units)
    throw std::out_of_range("Instance name beyond the performance data block");
  return name + detail::Utf8FromUtf16Le(buffer_.data() + at, units);
}

std::string TPerformanceDataSnapshot::GetObjectInstanceName(int i, int n) {
  return Reported(
      owner_.log(),
      [&](int& p) {
        p = 1;
        return InstanceName(i, n, 0);
      },
      [i, n](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceDataSnapshot.GetObjectInstanceName - "
               "objectno = " +
               std::to_string(i) + " instanceno = " + std::to_string(n) + " - p = " + p +
               " - message = " + m;
      });
}

std::string TPerformanceDataSnapshot::GetObjectName(int i) {
  return Reported(
      owner_.log(),
      [&](int& p) -> std::string {
        p = 1;
        size_t h = GetObjectHeader(i);
        if (h == kNone) return "";
        p = 2;
        return NameFromSlot(h + offsetof(perf::PerfObjectType, ObjectNameTitle),
                            h + offsetof(perf::PerfObjectType, ObjectNameTitleIndex));
      },
      [i](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceDataSnapshot.GetObjectName - index = " +
               std::to_string(i) + " - p = " + p + " - message = " + m;
      });
}

// Ids exist only for an object named "Process" with a counter named "ID Process"; if several
// counters carry that name, the last one is used. Each id is read as 64 bits for large counters
// and as an unsigned 32-bit value otherwise. An empty result turns off id pairing in
// PredecessorOf.
std::vector<int64_t> TPerformanceDataSnapshot::ProcessIds(int i) {
  std::vector<int64_t> ids;
  if (i < 0 || i >= GetObjectCount() || GetObjectName(i) != "Process") return ids;
  int id_counter = -1;
  for (int c = 0; c < GetObjectCounterCount(i); ++c) {
    if (GetObjectCounterName(i, c) == "ID Process") id_counter = c;
  }
  if (id_counter < 0) return ids;
  const int n = GetObjectInstanceCount(i);
  ids.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int k = 0; k < n; ++k) {
    size_t obj, def;
    size_t pos = GetRawData(i, id_counter, k, &obj, &def);
    const bool large = (U32(def + offsetof(perf::PerfCounterDefinition, CounterType)) &
                        perf::kSizeMask) == perf::kSizeLarge;
    ids.push_back(large ? I64(pos) : U32(pos));
  }
  return ids;
}

int TPerformanceDataSnapshot::PredecessorOf(int i, int n, TPerformanceDataSnapshot& previous) {
  // An object index out of range keeps n.
  if (i < 0 || static_cast<size_t>(i) >= objects_.size()) return n;
  ObjectIndex& entry = objects_[static_cast<size_t>(i)];
  // The pairing is worked out on the first call for an object and kept in its entry, so it
  // reflects the previous snapshot passed at that time. Without ids on both sides, instances pair
  // by index and n is returned; with ids, an n outside the current instances gives -1.
  if (!entry.paired) {
    std::vector<int64_t> now = ProcessIds(i);
    std::vector<int64_t> before = previous.ProcessIds(i);
    entry.by_id = !now.empty() && !before.empty();
    if (entry.by_id) entry.predecessors = PairById(now, before);
    entry.paired = true;
  }
  if (!entry.by_id) return n;
  if (n < 0 || static_cast<size_t>(n) >= entry.predecessors.size()) return -1;
  return entry.predecessors[static_cast<size_t>(n)];
}

// Both outputs receive the object header and counter definition, and both are reset to kNone when
// no counter block exists, which base_of in ComputeCounter relies on. An object without instances
// has its one block after the definitions; otherwise the block follows instance n's definition, at
// its start plus its byte length. The result is the block plus the counter's offset.
size_t TPerformanceDataSnapshot::GetRawData(int i, int c, int n, size_t* object_header,
                                            size_t* counter_definition) {
  return Reported(
      owner_.log(),
      [&](int& p) -> size_t {
        p = 1;
        *object_header = GetObjectHeader(i);
        *counter_definition = GetObjectCounterHeader(i, c);
        size_t h = *object_header;
        size_t block = kNone;
        p = 2;
        if (h != kNone && *counter_definition != kNone) {
          int32_t count = I32(h + offsetof(perf::PerfObjectType, NumInstances));
          if (count == perf::kNoInstances) {
            block = h + U32(h + offsetof(perf::PerfObjectType, HeaderLength)) +
                    I32(h + offsetof(perf::PerfObjectType, NumCounters)) * kDefinitionSize;
          } else if (count != 0) {
            p = 3;
            size_t inst = GetObjectInstanceHeader(i, n);
            if (inst != kNone) block = inst + U32(inst);
          }
        }
        if (block == kNone) {
          *object_header = *counter_definition = kNone;
          return kNone;
        }
        p = 4;
        return block +
               U32(*counter_definition + offsetof(perf::PerfCounterDefinition, CounterOffset));
      },
      [i, c, n](const S& p, const S& m) {
        return "  -  Exception fault in TPerformanceDataSnapshot.GetRawData - objectno = " +
               std::to_string(i) + " counterno = " + std::to_string(c) +
               " instanceno = " + std::to_string(n) + " t = " + p + " - message = " + m;
      });
}

}  // namespace kavu::shared
