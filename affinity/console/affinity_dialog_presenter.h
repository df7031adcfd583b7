#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/registry/registry.h"
#include "shared/affinity_support.h"

namespace kavu::morsk {

inline constexpr const char* kModeNames[] = {"Balanced", "Static", ""};
inline constexpr const char* kNotEnabledMessage =
    "You need to enable these settings\r\nin order to apply them";
inline constexpr const char* kNoProcessorMessage = "You cannot set the CPU affinity to 0 CPU's";

// The affinity dialog's work: one application's rule, loaded from and written to its key.
class AffinityDialogPresenter {
 public:
  static constexpr int kBoxes = 32;

  struct Box {
    bool ticked = true;
    bool enabled = false;
  };

  enum class Outcome { kNotEnabled, kNoProcessor, kKeyFailed, kWritten };

  // `processor_count` as GetProcessorCount reads it (-1 when it cannot be read).
  AffinityDialogPresenter(platform::Registry& reg, int processor_count);

  void SetApplication(const std::string& app) { app_ = app; }
  void SetPath(const std::string& path) { path_ = path; }
  const std::string& application() const { return app_; }
  const std::string& path() const { return path_; }
  std::string Caption() const { return "CPU Affinity for " + app_; }

  // Fills the boxes and selections from the application's key.
  void LoadAffinityDialog();

  // Changes of the processor boxes and the lists enable Apply; the enable box does not.
  void SetBox(int n, bool ticked);
  void SetMode(int position);
  void SetPriority(int position);
  void SetAffinityEnabled(bool ticked) { affinity_enabled_ = ticked; }

  // Writes AMask, AMaskStatic and Priority. Only kWritten closes the dialog.
  Outcome Apply();
  // The message of an outcome that keeps the dialog open.
  std::string Message(Outcome outcome) const;

  const std::array<Box, kBoxes>& boxes() const { return boxes_; }
  bool affinity_enabled() const { return affinity_enabled_; }
  int mode() const { return mode_; }
  int priority() const { return priority_; }
  bool apply_enabled() const { return apply_enabled_; }

 private:
  // The processors below 32 the machine has.
  int UsableBoxes() const;

  platform::Registry& reg_;
  AffinitySupport cpus_;
  std::string app_;
  std::string path_;
  std::array<Box, kBoxes> boxes_{};
  bool affinity_enabled_ = false;
  int32_t mask_ = 0;
  int mode_ = 0;      // position in kModeNames; -1 when none
  int priority_ = 0;  // position in kPriorityNames; -1 when none
  bool apply_enabled_ = false;
};

}  // namespace kavu::morsk
