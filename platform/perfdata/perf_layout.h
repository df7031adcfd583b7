#pragma once

#include <cstddef>
#include <cstdint>

// The performance data block in its published layout: little-endian, naturally aligned, as
// HKEY_PERFORMANCE_DATA hands it out. Only fixed-size headers are declared here; names and
// counter data follow them at the offsets the headers give.
namespace kavu::platform::perf {

struct PerfSystemTime {
  uint16_t year, month, day_of_week, day, hour, minute, second, milliseconds;
};

struct PerfDataBlock {
  char16_t Signature[4];  // "PERF"
  uint32_t LittleEndian;
  uint32_t Version;
  uint32_t Revision;
  uint32_t TotalByteLength;
  uint32_t HeaderLength;
  uint32_t NumObjectTypes;
  int32_t DefaultObject;
  PerfSystemTime SystemTime;
  int64_t PerfTime;         // high-resolution counter
  int64_t PerfFreq;         // its ticks per second
  int64_t PerfTime100nSec;  // 100 ns units since 1601-01-01
  uint32_t SystemNameLength;
  uint32_t SystemNameOffset;
};

struct PerfObjectType {
  uint32_t TotalByteLength;
  uint32_t DefinitionLength;
  uint32_t HeaderLength;
  uint32_t ObjectNameTitleIndex;
  uint32_t ObjectNameTitle;  // left to the consumer
  uint32_t ObjectHelpTitleIndex;
  uint32_t ObjectHelpTitle;
  uint32_t DetailLevel;
  uint32_t NumCounters;
  int32_t DefaultCounter;
  int32_t NumInstances;  // kNoInstances for an object with one counter block
  uint32_t CodePage;
  int64_t PerfTime;
  int64_t PerfFreq;
};

struct PerfCounterDefinition {
  uint32_t ByteLength;
  uint32_t CounterNameTitleIndex;
  uint32_t CounterNameTitle;  // left to the consumer
  uint32_t CounterHelpTitleIndex;
  uint32_t CounterHelpTitle;
  int32_t DefaultScale;
  uint32_t DetailLevel;
  uint32_t CounterType;
  uint32_t CounterSize;
  uint32_t CounterOffset;  // from the start of the counter block
};

struct PerfInstanceDefinition {
  uint32_t ByteLength;  // this header, the name and its padding
  uint32_t ParentObjectTitleIndex;
  uint32_t ParentObjectInstance;
  int32_t UniqueID;
  uint32_t NameOffset;  // from the start of this header
  uint32_t NameLength;  // bytes of UTF-16, the terminating NUL included
};

struct PerfCounterBlock {
  uint32_t ByteLength;  // this header and the counter data
};

static_assert(sizeof(PerfDataBlock) == 88 && offsetof(PerfDataBlock, PerfTime) == 56 &&
              offsetof(PerfDataBlock, PerfTime100nSec) == 72);
static_assert(sizeof(PerfObjectType) == 64 && offsetof(PerfObjectType, PerfTime) == 48);
static_assert(sizeof(PerfCounterDefinition) == 40);
static_assert(sizeof(PerfInstanceDefinition) == 24);
static_assert(sizeof(PerfCounterBlock) == 4);

inline constexpr int32_t kNoInstances = -1;
inline constexpr int32_t kNoUniqueId = -1;

// Bit fields of CounterType.
inline constexpr uint32_t kSizeMask = 0x00000300;
inline constexpr uint32_t kSizeDword = 0x00000000;
inline constexpr uint32_t kSizeLarge = 0x00000100;
inline constexpr uint32_t kSizeZero = 0x00000200;
inline constexpr uint32_t kSizeVariableLen = 0x00000300;

inline constexpr uint32_t kTypeMask = 0x00000C00;
inline constexpr uint32_t kTypeNumber = 0x00000000;
inline constexpr uint32_t kTypeCounter = 0x00000400;
inline constexpr uint32_t kTypeText = 0x00000800;
inline constexpr uint32_t kTypeZero = 0x00000C00;

inline constexpr uint32_t kSubtypeMask = 0x000F0000;
inline constexpr uint32_t kNumberHex = 0x00000000;
inline constexpr uint32_t kNumberDecimal = 0x00010000;
inline constexpr uint32_t kNumberDec1000 = 0x00020000;
inline constexpr uint32_t kCounterValue = 0x00000000;
inline constexpr uint32_t kCounterRate = 0x00010000;
inline constexpr uint32_t kCounterFraction = 0x00020000;
inline constexpr uint32_t kCounterBase = 0x00030000;
inline constexpr uint32_t kCounterElapsed = 0x00040000;
inline constexpr uint32_t kCounterQueuelen = 0x00050000;
inline constexpr uint32_t kCounterHistogram = 0x00060000;
inline constexpr uint32_t kCounterPrecision = 0x00070000;
inline constexpr uint32_t kTextUnicode = 0x00000000;
inline constexpr uint32_t kTextAscii = 0x00010000;

inline constexpr uint32_t kTimerMask = 0x00300000;
inline constexpr uint32_t kTimerTick = 0x00000000;
inline constexpr uint32_t kTimer100Ns = 0x00100000;
inline constexpr uint32_t kObjectTimer = 0x00200000;

inline constexpr uint32_t kDeltaCounter = 0x00400000;
inline constexpr uint32_t kDeltaBase = 0x00800000;
inline constexpr uint32_t kInverseCounter = 0x01000000;
inline constexpr uint32_t kMultiCounter = 0x02000000;

inline constexpr uint32_t kDisplayMask = 0xF0000000;
inline constexpr uint32_t kDisplayNoSuffix = 0x00000000;
inline constexpr uint32_t kDisplayPerSec = 0x10000000;
inline constexpr uint32_t kDisplayPercent = 0x20000000;
inline constexpr uint32_t kDisplaySeconds = 0x30000000;
inline constexpr uint32_t kDisplayNoShow = 0x40000000;

// The composite types the Process object uses.
inline constexpr uint32_t kRawCount = kSizeDword | kTypeNumber | kNumberDecimal;
inline constexpr uint32_t kLargeRawCount = kSizeLarge | kTypeNumber | kNumberDecimal;
inline constexpr uint32_t kCounterCounter =
    kSizeDword | kTypeCounter | kCounterRate | kTimerTick | kDeltaCounter | kDisplayPerSec;
inline constexpr uint32_t kBulkCount =
    kSizeLarge | kTypeCounter | kCounterRate | kTimerTick | kDeltaCounter | kDisplayPerSec;
inline constexpr uint32_t k100NsecTimer =
    kSizeLarge | kTypeCounter | kCounterRate | kTimer100Ns | kDeltaCounter | kDisplayPercent;

// Detail levels.
inline constexpr uint32_t kDetailNovice = 100;
inline constexpr uint32_t kDetailAdvanced = 200;

}  // namespace kavu::platform::perf
