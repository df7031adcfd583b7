/*
 * Supplies the English titles that go with the index constants of counter_names.h. kTitles pairs
 * each index with a display name and a help text, and the two builders flatten it into the
 * alternating index/text string lists the header describes. Names appear at their own index and
 * help texts at the index plus one, the rule perf_data_block.cpp also uses for its help indexes.
 * Rows come out in kTitles order, not sorted by index.
 */
#include "platform/perfdata/counter_names.h"

#include <algorithm>

namespace kavu::platform::perf {

namespace {

// One title: its name index, display name and help text, the help published at index + 1.
struct Title {
  uint32_t index;
  const char* name;
  const char* help;
};

constexpr Title kTitles[] = {
    {kProcessorTimeIndex, "% Processor Time",
     "The share of processor time that all threads of the process used, over the interval."},
    {kPageFaultsIndex, "Page Faults/sec",
     "The rate at which the threads of the process took page faults."},
    {kPoolPagedIndex, "Pool Paged Bytes",
     "Kernel memory charged to the process that may be paged out."},
    {kPoolNonpagedIndex, "Pool Nonpaged Bytes",
     "Kernel memory charged to the process that is never paged out."},
    {kUserTimeIndex, "% User Time",
     "The share of processor time that the process spent in user mode."},
    {kPrivilegedTimeIndex, "% Privileged Time",
     "The share of processor time that the process spent in kernel mode."},
    {kVirtualBytesPeakIndex, "Virtual Bytes Peak",
     "The largest size of the virtual address space of the process."},
    {kVirtualBytesIndex, "Virtual Bytes", "The size of the virtual address space of the process."},
    {kWorkingSetPeakIndex, "Working Set Peak",
     "The largest number of bytes the process has held resident."},
    {kWorkingSetIndex, "Working Set", "The number of bytes the process holds resident."},
    {kPageFileBytesPeakIndex, "Page File Bytes Peak",
     "The largest amount of private memory committed by the process."},
    {kPageFileBytesIndex, "Page File Bytes",
     "The private memory committed by the process, resident or swapped."},
    {kPrivateBytesIndex, "Private Bytes",
     "The memory of the process that no other process shares."},
    {kProcessObjectIndex, "Process",
     "The Process object holds one instance for each running program, with Idle for the time "
     "no program ran and _Total for the sum of all."},
    {kThreadCountIndex, "Thread Count", "The number of threads of the process."},
    {kPriorityBaseIndex, "Priority Base", "The base scheduling priority of the process."},
    {kIdProcessIndex, "ID Process", "The unique identifier of the process."},
    {kHandleCountIndex, "Handle Count", "The number of open handles of the process."},
    {kCreatingProcessIdIndex, "Creating Process ID",
     "The identifier of the process that created this one."},
    {kIoDataBytesIndex, "IO Data Bytes/sec",
     "The rate at which the process reads and writes bytes."},
};

// One past the largest index in kTitles, which is the help index of the highest title; with the
// constants shown that is 1424 + 1 = 1425.
uint32_t LastIndex() {
  uint32_t last = 0;
  for (const Title& t : kTitles) last = std::max(last, t.index + 1);
  return last;
}

}  // namespace

std::vector<std::string> EnglishCounterTable() {
  // The table opens with the pair at index 1 whose text is that highest index in use, ahead of the
  // pairs taken from kTitles.
  std::vector<std::string> out = {"1", std::to_string(LastIndex())};
  for (const Title& t : kTitles) {
    out.push_back(std::to_string(t.index));
    out.push_back(t.name);
  }
  return out;
}

std::vector<std::string> EnglishHelpTable() {
  std::vector<std::string> out;
  for (const Title& t : kTitles) {
    // Help sits one above its name, e.g. the Process object at 230 has its help at 231.
    out.push_back(std::to_string(t.index + 1));
    out.push_back(t.help);
  }
  return out;
}

}  // namespace kavu::platform::perf
