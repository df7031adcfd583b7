/*
 * Builds binary performance data blocks from plain descriptions and serves them through a fake
 * registry. A TestBlock holds TestObjects, each with TestCounter definitions and either
 * TestInstances or one instance-less value list. BuildBlock lays these out as a data header, then
 * per object a header, 40-byte counter definitions, instance definitions with UTF-16 names, and
 * 8-byte counter slots, and it patches the length fields once their extent is known. BlockRegistry
 * answers HKEY_PERFORMANCE_DATA queries with queued blocks in order. It passes other hives, and
 * its other overrides, to a FakeRegistry holding the Counter and Help name tables under the
 * Perflib English key.
 */
#pragma once

// Hand-built performance data blocks and a registry that serves them one reading at a time.

#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/perfdata/counter_names.h"
#include "platform/perfdata/perf_layout.h"
#include "platform/registry/registry.h"
#include "tests/support/fake_registry.h"

namespace kavu::shared::test {

namespace perf = platform::perf;

// Title indexes of the counters of a process table record, in the order of its fields:
// "Page File Bytes" is the seventh (6), "Private Bytes" the twelfth (11) and "ID Process" the
// last (18).
inline constexpr uint32_t kProcessTableTitles[] = {
    perf::kProcessorTimeIndex, perf::kPrivilegedTimeIndex,    perf::kUserTimeIndex,
    perf::kHandleCountIndex,   perf::kIoDataBytesIndex,       perf::kPageFaultsIndex,
    perf::kPageFileBytesIndex, perf::kPageFileBytesPeakIndex, perf::kPoolNonpagedIndex,
    perf::kPoolPagedIndex,     perf::kPriorityBaseIndex,      perf::kPrivateBytesIndex,
    perf::kThreadCountIndex,   perf::kVirtualBytesIndex,      perf::kVirtualBytesPeakIndex,
    perf::kWorkingSetIndex,    perf::kWorkingSetPeakIndex,    perf::kCreatingProcessIdIndex,
    perf::kIdProcessIndex};

// The type's size bits decide the declared CounterSize (8 when large, else 4); scale becomes the
// definition's DefaultScale.
struct TestCounter {
  uint32_t title;
  uint32_t type;
  int32_t scale = 0;
};

struct TestInstance {
  std::string name;
  // Counters beyond the end of values are written as 0.
  std::vector<uint64_t> values;  // one per counter
  uint32_t parent_title = 0;
  uint32_t parent_instance = 0;
};

struct TestObject {
  // Matches the "230"/"Process" pair in BlockRegistry::DefaultNames.
  uint32_t title = 230;
  std::vector<TestCounter> counters;
  // When false, the object declares NumInstances -1 and gets a single counter block filled from
  // values.
  bool has_instances = true;
  std::vector<TestInstance> instances;
  std::vector<uint64_t> values;  // the single counter block without instances
  // Copied into the object header, apart from the block-wide times in TestBlock.
  int64_t perf_time = 0;
  int64_t perf_freq = 0;
};

struct TestBlock {
  int64_t perf_time = 0;
  // Defaults to 1 rather than 0 in the block header.
  int64_t perf_freq = 1;
  int64_t perf_time_100ns = 0;
  std::vector<TestObject> objects;
};

// Every counter owns an 8-byte slot at 8 + 8 * index of its counter block.
inline std::vector<uint8_t> BuildBlock(const TestBlock& t) {
  std::vector<uint8_t> b;
  // Appends the raw bytes of v and returns the offset it was written at.
  auto put = [&b](const auto& v) {
    size_t at = b.size();
    b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
    return at;
  };
  // Rounds the size up to a multiple of 8: 13 becomes 16, while 16 stays 16.
  auto pad = [&b] { b.resize((b.size() + 7) & ~size_t{7}); };
  auto patch32 = [&b](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  auto counters = [&](const TestObject& o, const std::vector<uint64_t>& values) {
    // The block's length counts 8 header bytes plus one 8-byte slot per counter, so 19 counters
    // give 160.
    uint32_t length = static_cast<uint32_t>(8 + 8 * o.counters.size());
    put(perf::PerfCounterBlock{length});
    put(uint32_t{0});
    // The conditional's common type is uint64_t, so even a missing value fills a full 8-byte slot.
    for (size_t c = 0; c < o.counters.size(); ++c) put(c < values.size() ? values[c] : 0);
  };
  perf::PerfDataBlock head{};
  // Copies four UTF-16 units (8 bytes) with no terminator.
  std::memcpy(head.Signature, u"PERF", 8);
  head.HeaderLength = sizeof head;
  head.NumObjectTypes = static_cast<uint32_t>(t.objects.size());
  head.PerfTime = t.perf_time;
  head.PerfFreq = t.perf_freq;
  head.PerfTime100nSec = t.perf_time_100ns;
  put(head);
  for (const TestObject& o : t.objects) {
    // Remembers where the object starts so its total length can be patched after its instances are
    // appended.
    size_t start = b.size();
    perf::PerfObjectType obj{};
    obj.HeaderLength = sizeof obj;
    // Header plus one 40-byte definition per counter, matching each definition's ByteLength.
    obj.DefinitionLength = static_cast<uint32_t>(sizeof obj + 40 * o.counters.size());
    obj.ObjectNameTitleIndex = o.title;
    obj.NumCounters = static_cast<uint32_t>(o.counters.size());
    obj.NumInstances = o.has_instances ? static_cast<int32_t>(o.instances.size()) : -1;
    obj.PerfTime = o.perf_time;
    obj.PerfFreq = o.perf_freq;
    put(obj);
    for (size_t c = 0; c < o.counters.size(); ++c) {
      perf::PerfCounterDefinition d{};
      d.ByteLength = 40;
      d.CounterNameTitleIndex = o.counters[c].title;
      d.DefaultScale = o.counters[c].scale;
      d.CounterType = o.counters[c].type;
      // The declared size may be 4 while the slot at CounterOffset is always 8 bytes wide.
      d.CounterSize = (o.counters[c].type & perf::kSizeMask) == perf::kSizeLarge ? 8 : 4;
      d.CounterOffset = static_cast<uint32_t>(8 + 8 * c);
      put(d);
    }
    if (!o.has_instances) counters(o, o.values);
    for (const TestInstance& i : o.instances) {
      // Each byte becomes one UTF-16 unit, so names are expected to be ASCII.
      std::u16string name(i.name.begin(), i.name.end());
      name.push_back(0);
      perf::PerfInstanceDefinition inst{};
      inst.ParentObjectTitleIndex = i.parent_title;
      inst.ParentObjectInstance = i.parent_instance;
      inst.NameOffset = sizeof inst;
      inst.NameLength = static_cast<uint32_t>(name.size() * 2);
      // Header plus name bytes (terminator included) rounded up to 8; the name "p" adds 4 bytes
      // before rounding.
      inst.ByteLength = static_cast<uint32_t>((sizeof inst + inst.NameLength + 7) & ~7u);
      put(inst);
      for (char16_t c : name) put(c);
      // Aligns the following counter block to an 8-byte boundary of the buffer.
      pad();
      counters(o, i.values);
    }
    // Writes the object's full byte length into the first 4 bytes of its header.
    patch32(start, static_cast<uint32_t>(b.size() - start));
  }
  // Fills in the block's total length last, once every object has been appended.
  patch32(offsetof(perf::PerfDataBlock, TotalByteLength), static_cast<uint32_t>(b.size()));
  return b;
}

// A registry whose HKEY_PERFORMANCE_DATA answers the queued blocks in turn (the last one
// again when the queue runs dry); `perf_hook` may answer a code in place of a block.
class BlockRegistry final : public platform::Registry {
 public:
  // The front block is served; the final one is never popped, so it answers every later query.
  std::deque<std::vector<uint8_t>> blocks;
  // Consulted before the queue; a returned code is answered as-is and no block is consumed.
  std::function<std::optional<platform::RegResult>()> perf_hook;
  std::vector<std::string> asked;  // value names asked of HKEY_PERFORMANCE_DATA
  testing::FakeRegistry names;

  // Creates the Perflib English key and stores both the Counter and the Help tables.
  explicit BlockRegistry(const std::vector<std::string>& counter_table = DefaultNames()) {
    names.CreateKey(platform::Hive::kLocalMachine, platform::kPerflibEnglishKey);
    SetNames(counter_table);
    names.SetValue(platform::Hive::kLocalMachine, platform::kPerflibEnglishKey, "Help",
                   platform::RegValue::MultiSz({"231", "help"}));
  }
  // Replaces the Counter table; tests call it after construction to rename or drop counters.
  void SetNames(const std::vector<std::string>& table) {
    names.SetValue(platform::Hive::kLocalMachine, platform::kPerflibEnglishKey, "Counter",
                   platform::RegValue::MultiSz(table));
  }
  static std::vector<std::string> DefaultNames() {
    // Flat index/name pairs in the registry's multi-string order.
    return {"1", "1500", "230", "Process", "232", "Thread",
            "6", "Rate", "10",  "Base",    "12",  "Plain"};
  }

  platform::RegResult QueryValue(platform::Hive hive, std::string_view key, std::string_view name,
                                 platform::RegValue* out) override {
    if (hive != platform::Hive::kPerformanceData) return names.QueryValue(hive, key, name, out);
    // Recorded before the hook runs, so the list also includes queries the hook answered.
    asked.emplace_back(name);
    if (perf_hook) {
      if (auto r = perf_hook()) return *r;
    }
    if (blocks.empty()) return platform::kErrorFileNotFound;
    // A null out still consumes a block and reports success.
    if (out != nullptr) *out = platform::RegValue::Binary(blocks.front());
    if (blocks.size() > 1) blocks.pop_front();
    return platform::kErrorSuccess;
  }
  platform::RegResult OpenKey(platform::Hive h, std::string_view k) override {
    return names.OpenKey(h, k);
  }
  platform::RegResult CreateKey(platform::Hive h, std::string_view k) override {
    return names.CreateKey(h, k);
  }
  platform::RegResult DeleteKey(platform::Hive h, std::string_view k) override {
    return names.DeleteKey(h, k);
  }
  platform::RegResult DeleteTree(platform::Hive h, std::string_view k) override {
    return names.DeleteTree(h, k);
  }
  platform::RegResult SetValue(platform::Hive h, std::string_view k, std::string_view n,
                               const platform::RegValue& v) override {
    return names.SetValue(h, k, n, v);
  }
  platform::RegResult DeleteValue(platform::Hive h, std::string_view k,
                                  std::string_view n) override {
    return names.DeleteValue(h, k, n);
  }
  platform::RegResult EnumKeys(platform::Hive h, std::string_view k,
                               std::vector<std::string>* out) override {
    return names.EnumKeys(h, k, out);
  }
  platform::RegResult EnumValues(platform::Hive h, std::string_view k,
                                 std::vector<std::string>* out) override {
    return names.EnumValues(h, k, out);
  }
};

}  // namespace kavu::shared::test
