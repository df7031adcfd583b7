/*
 * Builds the binary performance data block that HKEY_PERFORMANCE_DATA returns, from a
 * MachineSample. BuildPerformanceDataBlock writes the PerfDataBlock header and system name. When
 * WantsProcessObject accepts the value name, PutProcessObject adds one PerfObjectType, its counter
 * definitions and the instances Idle, one per process and _Total, each written by PutInstance from
 * ValuesOf. A Writer appends raw struct bytes and little-endian UTF-16, pads to 8 and patches
 * TotalByteLength fields once sizes are known. kCounters, ValuesOf and the definition loop must
 * keep one order, since slot c of each counter block belongs to kCounters[c].
 */
#include "platform/perfdata/perf_data_block.h"

#include <time.h>

#include <cstring>

#include "platform/base/text.h"
#include "platform/perfdata/counter_names.h"

namespace kavu::platform::perf {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta100ns = 116444736000000000;

// title is the name index (its help is title + 1), type a CounterType composite from
// perf_layout.h, detail its detail level.
struct CounterSpec {
  uint32_t title;
  uint32_t type;
  uint32_t detail;
};

// The Process object's counters in their block order; each owns an 8-byte slot of the
// counter block.
constexpr CounterSpec kCounters[] = {
    {kProcessorTimeIndex, k100NsecTimer, kDetailNovice},
    {kUserTimeIndex, k100NsecTimer, kDetailAdvanced},
    {kPrivilegedTimeIndex, k100NsecTimer, kDetailAdvanced},
    {kVirtualBytesPeakIndex, kLargeRawCount, kDetailAdvanced},
    {kVirtualBytesIndex, kLargeRawCount, kDetailAdvanced},
    {kPageFaultsIndex, kCounterCounter, kDetailNovice},
    {kWorkingSetPeakIndex, kLargeRawCount, kDetailAdvanced},
    {kWorkingSetIndex, kLargeRawCount, kDetailNovice},
    {kPageFileBytesPeakIndex, kLargeRawCount, kDetailAdvanced},
    {kPageFileBytesIndex, kLargeRawCount, kDetailAdvanced},
    {kPrivateBytesIndex, kLargeRawCount, kDetailNovice},
    {kThreadCountIndex, kRawCount, kDetailNovice},
    {kPriorityBaseIndex, kRawCount, kDetailAdvanced},
    {kIdProcessIndex, kRawCount, kDetailAdvanced},
    {kCreatingProcessIdIndex, kRawCount, kDetailAdvanced},
    {kPoolPagedIndex, kLargeRawCount, kDetailAdvanced},
    {kPoolNonpagedIndex, kLargeRawCount, kDetailAdvanced},
    {kHandleCountIndex, kRawCount, kDetailNovice},
    {kIoDataBytesIndex, kBulkCount, kDetailNovice},
};
// 19 counters, so each counter block is 8 + 19 × 8 = 160 bytes: the 4-byte PerfCounterBlock padded
// to 8, then the value slots.
constexpr uint32_t kNumCounters = sizeof kCounters / sizeof kCounters[0];
constexpr uint32_t kCounterDataOffset = 8;
constexpr uint32_t kCounterBlockLength = kCounterDataOffset + kNumCounters * 8;

// Counter values of one instance, in kCounters order.
using Values = uint64_t[kNumCounters];

// Processor time is user plus kernel time; pid and ppid are widened to 64 bits, and DWORD counters
// are narrowed later in PutInstance.
void ValuesOf(const ProcessSample& p, Values out) {
  const uint64_t v[kNumCounters] = {
      p.user_100ns + p.kernel_100ns,
      p.user_100ns,
      p.kernel_100ns,
      p.virtual_peak,
      p.virtual_bytes,
      p.page_faults,
      p.working_set_peak,
      p.working_set,
      p.private_bytes,  // no peak of private memory is kept; the peak is the current value
      p.private_bytes,
      p.private_bytes,
      p.threads,
      p.priority_base,
      static_cast<uint64_t>(p.pid),
      static_cast<uint64_t>(p.ppid),
      0,
      p.pool_nonpaged,
      p.handles,
      p.io_bytes,
  };
  std::memcpy(out, v, sizeof v);
}

// Rounds up to a multiple of 8, e.g. 98 becomes 104 and 104 stays 104.
uint32_t Align8(size_t n) { return static_cast<uint32_t>((n + 7) & ~size_t{7}); }

class Writer {
 public:
  size_t size() const { return bytes_.size(); }
  void Reserve(size_t n) { bytes_.reserve(n); }
  template <typename T>
  size_t Put(const T& value) {
    size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    std::memcpy(bytes_.data() + at, &value, sizeof(T));
    return at;
  }
  // Each UTF-16 unit goes low byte first, so the text is little-endian whatever the host order.
  void PutText(const std::u16string& text) {
    size_t at = bytes_.size();
    bytes_.resize(at + text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
      bytes_[at + 2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
      bytes_[at + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
  }
  void PadTo8() { bytes_.resize(Align8(bytes_.size())); }
  template <typename T>
  void Patch(size_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof(T));
  }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Lays out one instance: the 24-byte header, the NUL-terminated UTF-16 name padded to 8, a
// PerfCounterBlock padded to 8 so values begin at kCounterDataOffset, then one 8-byte slot per
// counter. For "Idle" the name is 5 units, 10 bytes, so ByteLength is Align8(24 + 10) = 40.
void PutInstance(Writer& w, std::string_view name, const Values values) {
  std::u16string text = Utf16FromUtf8(name);
  PerfInstanceDefinition inst{};
  inst.ParentObjectTitleIndex = 0;
  inst.ParentObjectInstance = 0;
  inst.UniqueID = kNoUniqueId;
  inst.NameOffset = sizeof(PerfInstanceDefinition);
  inst.NameLength = static_cast<uint32_t>(text.size() * 2);
  inst.ByteLength = Align8(sizeof(PerfInstanceDefinition) + inst.NameLength);
  w.Put(inst);
  w.PutText(text);
  w.PadTo8();
  w.Put(PerfCounterBlock{kCounterBlockLength});
  w.PadTo8();
  for (uint32_t c = 0; c < kNumCounters; ++c) {
    // Large counters fill their slot; DWORD counters keep the low 32 bits followed by 4 zero
    // bytes, matching CounterSize 4 and the 8-byte stride of CounterOffset.
    if ((kCounters[c].type & kSizeMask) == kSizeLarge) {
      w.Put(values[c]);
    } else {
      w.Put(static_cast<uint32_t>(values[c]));
      w.Put(uint32_t{0});
    }
  }
}

void PutProcessObject(Writer& w, const MachineSample& sample, const BlockTimes& times) {
  // Remembered so this object's TotalByteLength can be patched once all instances are written.
  size_t object = w.size();
  PerfObjectType obj{};
  // 64 + 19 × 40 = 824 bytes of header and definitions before the first instance.
  obj.DefinitionLength = sizeof(PerfObjectType) + kNumCounters * sizeof(PerfCounterDefinition);
  obj.HeaderLength = sizeof(PerfObjectType);
  obj.ObjectNameTitleIndex = kProcessObjectIndex;
  obj.ObjectHelpTitleIndex = kProcessObjectIndex + 1;
  obj.DetailLevel = kDetailNovice;
  obj.NumCounters = kNumCounters;
  obj.DefaultCounter = 0;
  // Two more than the processes, for Idle and _Total.
  obj.NumInstances = static_cast<int32_t>(sample.processes.size() + 2);
  obj.CodePage = 0;  // instance names are UTF-16
  obj.PerfTime = times.perf_time;
  obj.PerfFreq = times.perf_freq;
  w.Put(obj);
  for (uint32_t c = 0; c < kNumCounters; ++c) {
    PerfCounterDefinition def{};
    def.ByteLength = sizeof(PerfCounterDefinition);
    def.CounterNameTitleIndex = kCounters[c].title;
    def.CounterHelpTitleIndex = kCounters[c].title + 1;
    def.DefaultScale = 0;
    def.DetailLevel = kCounters[c].detail;
    def.CounterType = kCounters[c].type;
    def.CounterSize = (kCounters[c].type & kSizeMask) == kSizeLarge ? 8 : 4;
    // Counter c lies 8 + 8c into the counter block, e.g. counter 18 at 152, the last 8 bytes of
    // the 160.
    def.CounterOffset = kCounterDataOffset + c * 8;
    w.Put(def);
  }

  // Idle gets the idle time as both its processor and privileged time, and the processor count in
  // the thread count slot; its other slots are zero.
  Values idle{};
  idle[0] = sample.idle_100ns;
  idle[2] = sample.idle_100ns;
  idle[11] = sample.processors;
  Values total{};
  // _Total sums each slot over Idle and every process.
  auto add = [&total](const Values v) {
    for (uint32_t c = 0; c < kNumCounters; ++c) total[c] += v[c];
  };
  PutInstance(w, "Idle", idle);
  add(idle);
  for (const ProcessSample& p : sample.processes) {
    Values v;
    ValuesOf(p, v);
    PutInstance(w, p.name, v);
    add(v);
  }
  // The sum has no process or creator id, and no base priority of its own.
  total[12] = total[13] = total[14] = 0;
  PutInstance(w, "_Total", total);
  w.Patch(object + offsetof(PerfObjectType, TotalByteLength),
          static_cast<uint32_t>(w.size() - object));
}

}  // namespace

// The lead byte sets the length: 0xC0–0xDF gives 2, 0xE0–0xEF 3, 0xF0–0xF7 4, and its low bits are
// masked by 0x7F >> len. For "é" (C3 A9), cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
std::u16string Utf16FromUtf8(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp = b;
    size_t len = 1;
    if (b >= 0xC0 && b < 0xF8) {
      len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      cp = b & (0x7F >> len);
      bool ok = i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        ok = (c & 0xC0) == 0x80;
        cp = (cp << 6) | (c & 0x3F);
      }
      // A truncated sequence or a byte not of the form 10xxxxxx falls back to the lead byte as one
      // Latin-1 unit, and decoding resumes at the next byte; lone continuation bytes and 0xF8–0xFF
      // pass through the same way.
      if (!ok) {
        cp = b;
        len = 1;
      }
    }
    // Code points above 0xFFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
    // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  // The NUL is part of the result, so lengths taken from size() include it, as NameLength and
  // SystemNameLength need.
  out.push_back(u'\0');
  return out;
}

BlockTimes CurrentBlockTimes() {
  BlockTimes t;
  timespec mono{}, real{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  // Monotonic nanoseconds, matching the default perf_freq of 1e9 ticks per second in BlockTimes.
  t.perf_time = static_cast<int64_t>(mono.tv_sec) * 1'000'000'000 + mono.tv_nsec;
  // Wall time in 100 ns units, shifted by kEpochDelta100ns to the 1601 origin of PerfTime100nSec.
  t.perf_time_100ns =
      static_cast<int64_t>(real.tv_sec) * 10'000'000 + real.tv_nsec / 100 + kEpochDelta100ns;
  tm utc{};
  gmtime_r(&real.tv_sec, &utc);
  // The tm fields are shifted to a full year and a 1-based month; milliseconds come from tv_nsec.
  t.system_time = PerfSystemTime{
      static_cast<uint16_t>(utc.tm_year + 1900), static_cast<uint16_t>(utc.tm_mon + 1),
      static_cast<uint16_t>(utc.tm_wday),        static_cast<uint16_t>(utc.tm_mday),
      static_cast<uint16_t>(utc.tm_hour),        static_cast<uint16_t>(utc.tm_min),
      static_cast<uint16_t>(utc.tm_sec),         static_cast<uint16_t>(real.tv_nsec / 1'000'000)};
  return t;
}

bool WantsProcessObject(std::string_view value_name) {
  // "Global" matches after Trim, in any case; otherwise one blank-separated part must equal "230"
  // exactly, so "238 230" asks for the Process object and "238" does not.
  if (EqualsNoCase(Trim(value_name), "Global")) return true;
  for (const std::string& part : Split(value_name, ' ')) {
    if (part == std::to_string(kProcessObjectIndex)) return true;
  }
  return false;
}

std::vector<uint8_t> BuildPerformanceDataBlock(std::string_view value_name,
                                               const MachineSample& sample,
                                               std::string_view system_name,
                                               const BlockTimes& times) {
  Writer w;
  // Room for every instance at once, so that the block is never moved while it grows.
  size_t instance_bytes = 0;
  for (const ProcessSample& p : sample.processes) instance_bytes += 2 * p.name.size() + 2;
  w.Reserve(sizeof(PerfDataBlock) + 2 * system_name.size() + 16 + sizeof(PerfObjectType) +
            kNumCounters * sizeof(PerfCounterDefinition) + instance_bytes + 16 /* "_Total" */ +
            (sample.processes.size() + 2) *
                (sizeof(PerfInstanceDefinition) + 16 + kCounterBlockLength));
  std::u16string name = Utf16FromUtf8(system_name);
  PerfDataBlock head{};
  // The four UTF-16 units of "PERF", without a NUL.
  std::memcpy(head.Signature, u"PERF", sizeof head.Signature);
  head.LittleEndian = 1;
  head.Version = 1;
  head.Revision = 1;
  // Header and system name padded to 8: a 4-letter name is 5 units, 10 bytes, so Align8(88 + 10) =
  // 104.
  head.HeaderLength = Align8(sizeof(PerfDataBlock) + name.size() * 2);
  head.DefaultObject = static_cast<int32_t>(kProcessObjectIndex);
  head.SystemTime = times.system_time;
  head.PerfTime = times.perf_time;
  head.PerfFreq = times.perf_freq;
  head.PerfTime100nSec = times.perf_time_100ns;
  head.SystemNameLength = static_cast<uint32_t>(name.size() * 2);
  head.SystemNameOffset = sizeof(PerfDataBlock);
  bool process = WantsProcessObject(value_name);
  // Without the Process object the block is only the header and system name.
  head.NumObjectTypes = process ? 1 : 0;
  w.Put(head);
  w.PutText(name);
  w.PadTo8();
  if (process) PutProcessObject(w, sample, times);
  // Patched last, once every part is written.
  w.Patch(offsetof(PerfDataBlock, TotalByteLength), static_cast<uint32_t>(w.size()));
  return w.Take();
}

}  // namespace kavu::platform::perf
