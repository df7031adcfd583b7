/*
 * Loads one application's affinity rule from its key into boxes and list positions, records the
 * form's edits, and writes the rule back with Apply. The bit for each processor box comes from the
 * AffinitySupport table, which LoadAffinityDialog builds and Apply reads. apply_enabled_ is set by
 * any accepted box or list edit and is never reset.
 */
#include "affinity/console/affinity_dialog_presenter.h"

#include <algorithm>

#include "affinity/console/affinity_console.h"
#include "shared/affinity_rules.h"

namespace kavu::morsk {

using platform::Hive;

namespace {

// A stored number that names no entry of a list of `count` leaves it without a selection.
int Position(int32_t value, int count) { return value >= 0 && value < count ? value : -1; }

}  // namespace

AffinityDialogPresenter::AffinityDialogPresenter(platform::Registry& reg, int processor_count)
    : reg_(reg), cpus_(processor_count) {
  // A count of -1 enables no box; boxes at and above the count stay disabled and keep their
  // default tick.
  for (int n = 0; n < kBoxes; ++n) boxes_[n].enabled = n < processor_count;
}

int AffinityDialogPresenter::UsableBoxes() const {
  return std::clamp(cpus_.processor_count(), 0, kBoxes);
}

void AffinityDialogPresenter::LoadAffinityDialog() {
  cpus_.BuildCpuBitTable();
  affinity_enabled_ = false;
  const std::string key = AppKey(app_);
  int32_t mask = 0, mode = 0, priority = 0;
  if (reg_.OpenKey(Hive::kLocalMachine, key) == platform::kErrorSuccess) {
    if (auto v = platform::ReadRegDword(reg_, Hive::kLocalMachine, key, "AMask")) {
      mask = static_cast<int32_t>(*v);
      affinity_enabled_ = true;
    } else {
      for (int n = 0; n < UsableBoxes(); ++n) mask |= static_cast<int32_t>(cpus_.CpuBitTable()[n]);
    }
    mode = static_cast<int32_t>(
        platform::ReadRegDword(reg_, Hive::kLocalMachine, key, "AMaskStatic").value_or(0));
    priority = static_cast<int32_t>(
        platform::ReadRegDword(reg_, Hive::kLocalMachine, key, "Priority").value_or(2));
  }
  mask_ = mask;
  mode_ = Position(mode, static_cast<int>(std::size(kModeNames)));
  priority_ = Position(priority, static_cast<int>(std::size(kPriorityNames)));
  for (int n = 0; n < UsableBoxes(); ++n) {
    boxes_[n].ticked = (static_cast<uint32_t>(mask_) & cpus_.CpuBitTable()[n]) != 0;
  }
}

void AffinityDialogPresenter::SetBox(int n, bool ticked) {
  // Out-of-range or disabled boxes are ignored and do not enable Apply.
  if (n < 0 || n >= kBoxes || !boxes_[n].enabled) return;
  boxes_[n].ticked = ticked;
  apply_enabled_ = true;
}

void AffinityDialogPresenter::SetMode(int position) {
  mode_ = position;
  apply_enabled_ = true;
}

void AffinityDialogPresenter::SetPriority(int position) {
  priority_ = position;
  apply_enabled_ = true;
}

AffinityDialogPresenter::Outcome AffinityDialogPresenter::Apply() {
  // These checks run before the key is touched: a disabled rule, or a mask of 0 such as no usable
  // box ticked, writes nothing.
  if (!affinity_enabled_) return Outcome::kNotEnabled;
  uint32_t mask = 0;
  for (int n = 0; n < UsableBoxes(); ++n) {
    if (boxes_[n].ticked) mask += cpus_.CpuBitTable()[n];
  }
  if (mask == 0) return Outcome::kNoProcessor;
  const std::string key = AppKey(app_);
  if (reg_.CreateKey(Hive::kLocalMachine, key) != platform::kErrorSuccess) {
    return Outcome::kKeyFailed;
  }
  mask_ = static_cast<int32_t>(mask);
  const std::pair<const char*, uint32_t> values[] = {
      {"AMask", mask},
      {"AMaskStatic", static_cast<uint32_t>(mode_)},
      {"Priority", static_cast<uint32_t>(priority_)}};
  // Values are written in order, and the first failed write stops the loop; values written before
  // it stay written.
  for (const auto& [name, value] : values) {
    if (reg_.SetValue(Hive::kLocalMachine, key, name, platform::RegValue::Dword(value)) !=
        platform::kErrorSuccess) {
      return Outcome::kKeyFailed;
    }
  }
  return Outcome::kWritten;
}

std::string AffinityDialogPresenter::Message(Outcome outcome) const {
  switch (outcome) {
    case Outcome::kNotEnabled:
      return kNotEnabledMessage;
    case Outcome::kNoProcessor:
      return kNoProcessorMessage;
    case Outcome::kKeyFailed:
      return "Cannot write the affinity settings of " + app_;
    case Outcome::kWritten:
      break;
  }
  // kWritten closes the dialog, so it has no message and gives an empty string.
  return "";
}

}  // namespace kavu::morsk
