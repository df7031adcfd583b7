/*
 * Tests the performance data block builder by parsing its output back. Bounds-checked reads pull
 * structures from the byte vector. Parse walks the header, the first object, its counter
 * definitions and each instance with its counter block, and Counter finds a value by title index.
 * The tests then check layout, totals, UTF-16 names, which value names select the Process object,
 * and the counter-name table.
 */
#include "platform/perfdata/perf_data_block.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/perfdata/counter_names.h"

namespace kavu::platform::perf {
namespace {

template <typename T>
T At(const std::vector<uint8_t>& b, size_t offset) {
  // An out-of-range read fails the test and returns a zeroed value instead of reading past the
  // buffer.
  EXPECT_LE(offset + sizeof(T), b.size());
  T v{};
  if (offset + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}

std::string NameAt(const std::vector<uint8_t>& b, size_t offset, size_t bytes) {
  std::string out;
  // Reads UTF-16 units until a NUL or the given byte length. Each unit is cut to a char, which
  // only suits ASCII names.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    char16_t c = At<char16_t>(b, offset + i);
    if (c == 0) break;
    out += static_cast<char>(c);
  }
  return out;
}

// The instances of the one object of a block: name and counter block offset.
struct Instance {
  std::string name;
  size_t counters;
};

struct Parsed {
  PerfDataBlock head;
  PerfObjectType object;
  std::vector<PerfCounterDefinition> defs;
  std::vector<Instance> instances;
};

Parsed Parse(const std::vector<uint8_t>& b) {
  Parsed p{};
  p.head = At<PerfDataBlock>(b, 0);
  if (p.head.NumObjectTypes == 0) return p;
  size_t obj = p.head.HeaderLength;
  p.object = At<PerfObjectType>(b, obj);
  for (uint32_t c = 0; c < p.object.NumCounters; ++c)
    p.defs.push_back(At<PerfCounterDefinition>(b, obj + p.object.HeaderLength + c * 40));
  size_t at = obj + p.object.DefinitionLength;
  for (int32_t i = 0; i < p.object.NumInstances; ++i) {
    auto inst = At<PerfInstanceDefinition>(b, at);
    // The name lies NameOffset bytes into the instance definition, and the counter block starts
    // ByteLength bytes in. That block's own length leads to the next instance.
    Instance out{NameAt(b, at + inst.NameOffset, inst.NameLength), at + inst.ByteLength};
    at = out.counters + At<PerfCounterBlock>(b, out.counters).ByteLength;
    p.instances.push_back(out);
  }
  // Walking every instance must end exactly at the object's end, which catches any length that is
  // off.
  EXPECT_EQ(at, obj + p.object.TotalByteLength);
  return p;
}

uint64_t Counter(const std::vector<uint8_t>& b, const Parsed& p, size_t instance, uint32_t title) {
  for (const PerfCounterDefinition& d : p.defs) {
    if (d.CounterNameTitleIndex != title) continue;
    size_t at = p.instances[instance].counters + d.CounterOffset;
    // Each counter is read as 8 or 4 bytes, following the size in its definition.
    return d.CounterSize == 8 ? At<uint64_t>(b, at) : At<uint32_t>(b, at);
  }
  ADD_FAILURE() << "no counter " << title;
  return 0;
}

MachineSample TwoProcesses() {
  MachineSample s;
  s.idle_100ns = 5000;
  s.processors = 4;
  ProcessSample a;
  a.pid = 10;
  a.ppid = 1;
  a.name = "SHELL.EXE";
  a.user_100ns = 300;
  a.kernel_100ns = 200;
  a.private_bytes = 3ull << 30;
  a.threads = 2;
  // b starts as a copy of a, so it keeps a's private bytes unless overwritten.
  ProcessSample b = a;
  b.pid = 12;
  b.ppid = 10;
  b.name = "ÄPFEL.EXE";
  b.user_100ns = 1;
  b.kernel_100ns = 2;
  b.threads = 1;
  s.processes = {a, b};
  return s;
}

TEST(PerfDataBlockTest, ProcessObjectHasIdleProcessesAndTotalInOrder) {
  BlockTimes t;
  t.perf_time = 123;
  t.perf_time_100ns = 456;
  std::vector<uint8_t> b = BuildPerformanceDataBlock("230", TwoProcesses(), "TS1", t);
  Parsed p = Parse(b);
  EXPECT_EQ(std::u16string(p.head.Signature, 4), u"PERF");
  EXPECT_EQ(p.head.TotalByteLength, b.size());
  EXPECT_EQ(p.head.HeaderLength % 8, 0u);
  EXPECT_EQ(NameAt(b, p.head.SystemNameOffset, p.head.SystemNameLength), "TS1");
  EXPECT_EQ(p.head.PerfTime, 123);
  EXPECT_EQ(p.head.PerfTime100nSec, 456);
  ASSERT_EQ(p.head.NumObjectTypes, 1u);
  EXPECT_EQ(p.object.ObjectNameTitleIndex, kProcessObjectIndex);
  EXPECT_EQ(p.object.NumCounters, 19u);
  ASSERT_EQ(p.object.NumInstances, 4);
  EXPECT_EQ(p.instances[0].name, "Idle");
  EXPECT_EQ(p.instances[1].name, "SHELL.EXE");
  EXPECT_EQ(p.instances[3].name, "_Total");

  // The Idle instance carries the machine's idle time and one thread per processor: 5000 and 4.
  EXPECT_EQ(Counter(b, p, 0, kProcessorTimeIndex), 5000u);
  EXPECT_EQ(Counter(b, p, 0, kThreadCountIndex), 4u);
  EXPECT_EQ(Counter(b, p, 0, kIdProcessIndex), 0u);
  EXPECT_EQ(Counter(b, p, 1, kProcessorTimeIndex), 500u);
  EXPECT_EQ(Counter(b, p, 1, kUserTimeIndex), 300u);
  EXPECT_EQ(Counter(b, p, 1, kPrivilegedTimeIndex), 200u);
  EXPECT_EQ(Counter(b, p, 1, kPrivateBytesIndex), 3ull << 30);
  EXPECT_EQ(Counter(b, p, 2, kIdProcessIndex), 12u);
  EXPECT_EQ(Counter(b, p, 2, kCreatingProcessIdIndex), 10u);
  // _Total sums every instance, Idle included, and has no ids.
  EXPECT_EQ(Counter(b, p, 3, kProcessorTimeIndex), 5503u);
  // The sums are 5000 + (300 + 200) + (1 + 2) = 5503 for time and 4 + 2 + 1 = 7 for threads.
  EXPECT_EQ(Counter(b, p, 3, kThreadCountIndex), 7u);
  EXPECT_EQ(Counter(b, p, 3, kIdProcessIndex), 0u);
  EXPECT_EQ(Counter(b, p, 3, kCreatingProcessIdIndex), 0u);
  for (const PerfCounterDefinition& d : p.defs) {
    EXPECT_EQ(d.ByteLength, 40u);
    EXPECT_LE(d.CounterOffset + d.CounterSize,
              At<PerfCounterBlock>(b, p.instances[0].counters).ByteLength);
  }
}

TEST(PerfDataBlockTest, NonAsciiNameIsUtf16) {
  std::vector<uint8_t> b = BuildPerformanceDataBlock("Global", TwoProcesses(), "TS1", {});
  Parsed p = Parse(b);
  ASSERT_EQ(p.instances.size(), 4u);
  // The third instance's definition starts where the second instance's counter block ends.
  size_t inst =
      p.instances[1].counters + At<PerfCounterBlock>(b, p.instances[1].counters).ByteLength;
  auto def = At<PerfInstanceDefinition>(b, inst);
  EXPECT_EQ(def.NameLength, 20u);  // nine characters and the NUL
  EXPECT_EQ(At<char16_t>(b, inst + def.NameOffset), u'\u00C4');
}

TEST(PerfDataBlockTest, ValueNamesSelectTheProcessObject) {
  struct Case {
    const char* name;
    uint32_t objects;
  } cases[] = {{"Global", 1}, {"230", 1}, {"232 230", 1}, {"238", 0}, {"2300", 0}, {"", 0}};
  for (const Case& c : cases) {
    std::vector<uint8_t> b = BuildPerformanceDataBlock(c.name, TwoProcesses(), "TS1", {});
    EXPECT_EQ(At<PerfDataBlock>(b, 0).NumObjectTypes, c.objects) << c.name;
    EXPECT_EQ(At<PerfDataBlock>(b, 0).TotalByteLength, b.size()) << c.name;
  }
}

TEST(PerfDataBlockTest, CounterTableAlternatesIndexAndName) {
  std::vector<std::string> t = EnglishCounterTable();
  ASSERT_EQ(t.size() % 2, 0u);
  bool found = false;
  for (size_t i = 0; i + 1 < t.size(); i += 2) {
    EXPECT_FALSE(t[i].empty());
    EXPECT_EQ(t[i].find_first_not_of("0123456789"), std::string::npos) << t[i];
    // Index 230 must name the Process object.
    if (t[i] == "230") found = t[i + 1] == "Process";
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kavu::platform::perf
