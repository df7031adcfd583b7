/*
 * Stores a window's top-left corner as "left,top" text in a per-user registry value named by the
 * section, and reads it back. Restore returns the position only when it parses and falls on a
 * present screen; Save overwrites the value.
 */
#include "client/launch/form_placement.h"

#include "platform/base/number.h"

namespace kavu::client {
namespace {

std::optional<int> Number(std::string_view text) { return platform::ParseNumber<int>(text); }

}  // namespace

std::string PlacementSection(const std::string& caption, int desktop_width, int desktop_height) {
  return caption + " - " + std::to_string(desktop_width) + " x " + std::to_string(desktop_height);
}

std::optional<QPoint> FormPlacement::Restore(const std::vector<QRect>& screens) const {
  std::optional<std::string> kept =
      platform::ReadRegString(registry_, platform::Hive::kCurrentUser, kPlacementKey, section_);
  if (!kept) return std::nullopt;
  std::string_view text = *kept;
  size_t comma = text.find(',');
  // Text without a comma, or with a half that is not a number, counts as nothing saved; "10,20"
  // gives QPoint(10, 20).
  if (comma == std::string_view::npos) return std::nullopt;
  std::optional<int> left = Number(text.substr(0, comma));
  std::optional<int> top = Number(text.substr(comma + 1));
  if (!left || !top) return std::nullopt;
  QPoint p(*left, *top);
  // A point on no listed screen is dropped, and so is every point when the screen list is empty.
  for (const QRect& screen : screens)
    if (screen.contains(p)) return p;
  return std::nullopt;
}

void FormPlacement::Save(QPoint top_left) {
  platform::WriteRegString(registry_, platform::Hive::kCurrentUser, kPlacementKey, section_,
                           std::to_string(top_left.x()) + "," + std::to_string(top_left.y()));
}

}  // namespace kavu::client
