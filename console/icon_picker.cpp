/*
 * Holds the icons read from one chosen file, the selected position among them, and the two texts
 * shown beside the slider. Browse replaces all of this state and resets the position to 0, while
 * SetPosition only moves within the icons already read.
 */
#include "console/icon_picker.h"

#include "console/icon_source.h"
#include "shared/farm_files.h"

namespace kavu::pellow {

void IconPicker::Browse(const std::string& file) {
  if (file.empty()) return;
  file_name_ = file;
  icons_ = IconsOfFile(file);
  position_ = 0;
  if (icons_.empty()) {
    position_text_.clear();
    count_text_.clear();
    return;
  }
  position_text_ = "Icon 1 of";
  count_text_ = std::to_string(icons_.size()) + " icons";
}

void IconPicker::SetPosition(int position) {
  // Positions outside 0 to count()-1 are ignored, and so are all positions while no icons are
  // loaded.
  if (position < 0 || position >= count()) return;
  position_ = position;
  position_text_ = "Icon " + std::to_string(position + 1) + " of";
}

const std::vector<uint8_t>* IconPicker::shown() const {
  return icons_.empty() ? nullptr : &icons_[static_cast<size_t>(position_)];
}

std::string IconPicker::Ok() const {
  const std::vector<uint8_t>* icon = shown();
  return icon == nullptr ? "" : IconHexFromBytes(*icon);
}

}  // namespace kavu::pellow
