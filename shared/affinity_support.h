#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>

#include "platform/registry/registry.h"

namespace kavu {

// The affinity programs' view of the machine's processors. Masks are 32-bit: processor i is
// bit i, so only processors 0 to 31 can be named.
class AffinitySupport {
 public:
  // Builds the bit table and caches the processor count read from `reg` now.
  explicit AffinitySupport(platform::Registry& reg);
  // With a given processor count (-1 for one that could not be read).
  explicit AffinitySupport(int processor_count);

  // Fills entry i with 2 to the power i.
  void BuildCpuBitTable();
  const std::array<uint32_t, 32>& CpuBitTable() const { return bits_; }
  int processor_count() const { return processor_count_; }

  // The allowed processor that follows the lowest processor of `current` (below the cached
  // count), going round; `current` unchanged when it names none of those processors, and
  // processor 0 when `allowed` is empty.
  uint32_t NextCpu(uint32_t current, uint32_t allowed) const;

 private:
  std::array<uint32_t, 32> bits_{};
  int processor_count_ = -1;
};

// NUMBER_OF_PROCESSORS of the machine's environment key as a decimal number; -1 when the key
// cannot be opened or the value is missing or not a number.
int GetProcessorCount(platform::Registry& reg);

// Puts every thread of the process on the processors of `mask`. False when the process is
// gone, may not be changed, or the mask holds no processor the process may run on (0 among
// them).
bool SetAffinity(int32_t pid, uint32_t mask);

// Gives every thread of the process the nice value.
bool SetProcessNice(int32_t pid, int nice);

}  // namespace kavu
