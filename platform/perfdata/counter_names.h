#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavu::platform::perf {

// Title indexes of the English name table that the Process object uses.
inline constexpr uint32_t kProcessObjectIndex = 230;
inline constexpr uint32_t kProcessorTimeIndex = 6;
inline constexpr uint32_t kPageFaultsIndex = 28;
inline constexpr uint32_t kPoolPagedIndex = 56;
inline constexpr uint32_t kPoolNonpagedIndex = 58;
inline constexpr uint32_t kUserTimeIndex = 142;
inline constexpr uint32_t kPrivilegedTimeIndex = 144;
inline constexpr uint32_t kVirtualBytesPeakIndex = 172;
inline constexpr uint32_t kVirtualBytesIndex = 174;
inline constexpr uint32_t kWorkingSetPeakIndex = 178;
inline constexpr uint32_t kWorkingSetIndex = 180;
inline constexpr uint32_t kPageFileBytesPeakIndex = 182;
inline constexpr uint32_t kPageFileBytesIndex = 184;
inline constexpr uint32_t kPrivateBytesIndex = 186;
inline constexpr uint32_t kThreadCountIndex = 680;
inline constexpr uint32_t kPriorityBaseIndex = 682;
inline constexpr uint32_t kIdProcessIndex = 784;
inline constexpr uint32_t kHandleCountIndex = 952;
inline constexpr uint32_t kCreatingProcessIdIndex = 1410;
inline constexpr uint32_t kIoDataBytesIndex = 1424;

// The values `Counter` and `Help` of the English Perflib key: alternating lines of a title
// index in decimal and its text. A help text's index is its name's index plus one.
std::vector<std::string> EnglishCounterTable();
std::vector<std::string> EnglishHelpTable();

}  // namespace kavu::platform::perf
