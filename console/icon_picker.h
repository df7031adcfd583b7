#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavu::pellow {

// "Icon": the choice of another icon out of a file, without a display.
class IconPicker {
 public:
  // A file chosen with the browse button; an empty name (cancelled) changes nothing.
  void Browse(const std::string& file);
  void SetPosition(int position);

  const std::string& file_name() const { return file_name_; }
  int count() const { return static_cast<int>(icons_.size()); }
  int position() const { return position_; }
  bool slider_enabled() const { return !icons_.empty(); }
  bool ok_enabled() const { return !icons_.empty(); }
  // The icon shown, as .ico bytes; null before a file with icons was chosen.
  const std::vector<uint8_t>* shown() const;
  // The two text lines beside the slider.
  const std::string& position_text() const { return position_text_; }
  const std::string& count_text() const { return count_text_; }

  // "&Ok": the icon text of the icon shown; "&Cancel" gives the empty text.
  std::string Ok() const;

 private:
  std::string file_name_;
  std::vector<std::vector<uint8_t>> icons_;
  int position_ = 0;
  std::string position_text_;
  std::string count_text_;
};

}  // namespace kavu::pellow
