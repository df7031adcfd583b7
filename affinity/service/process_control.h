#pragma once

#include <cstdint>

namespace kavu::nostrel {

// What the service changes on a running process. Failures are only reported, never raised.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual bool SetAffinity(int32_t pid, uint32_t mask) = 0;
  virtual bool SetNice(int32_t pid, int nice) = 0;
};

// Changes every thread of a real process of this host.
class ThreadProcessControl final : public ProcessControl {
 public:
  bool SetAffinity(int32_t pid, uint32_t mask) override;
  bool SetNice(int32_t pid, int nice) override;
};

}  // namespace kavu::nostrel
