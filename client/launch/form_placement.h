#pragma once

#include <QPoint>
#include <QRect>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"

namespace kavu::client {

inline constexpr std::string_view kPlacementKey = "SOFTWARE\\Brennholt\\Kavu\\Client\\Placement";

// The section a fixed session window keeps its position under: its caption and desktop size,
// "RDP - ts1 - 800 x 600".
std::string PlacementSection(const std::string& caption, int desktop_width, int desktop_height);

// The remembered position (only the position) of a window, one HKCU string value per section
// holding "left,top".
class FormPlacement {
 public:
  FormPlacement(platform::Registry& registry, std::string section)
      : registry_(registry), section_(std::move(section)) {}

  // The position kept for the section, when it still lies on one of `screens` (a monitor that
  // is gone does not take the window with it).
  std::optional<QPoint> Restore(const std::vector<QRect>& screens) const;
  void Save(QPoint top_left);
  const std::string& section() const { return section_; }

 private:
  platform::Registry& registry_;
  std::string section_;
};

}  // namespace kavu::client
