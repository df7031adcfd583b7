#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "console/icon_picker.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

namespace kavu::pellow {

// "Icon": another icon out of a file for the application editor. `choose_file` runs the file
// dialog (empty when cancelled).
class IconPickerWindow : public QDialog {
  Q_OBJECT

 public:
  using FileChooser = std::function<std::string(QWidget* parent)>;
  explicit IconPickerWindow(FileChooser choose_file, QWidget* parent = nullptr);

  IconPicker& picker() { return picker_; }
  QPushButton* browse_button() const { return browse_; }
  QPushButton* ok_button() const { return ok_; }
  QSlider* slider() const { return slider_; }
  QLineEdit* file_field() const { return file_; }
  QLabel* icon_view() const { return view_; }
  QString position_text() const;
  QString count_text() const;
  // The icon text chosen with "&Ok"; empty after "&Cancel".
  const std::string& result_icon() const { return result_; }

 private:
  void Refresh();

  IconPicker picker_;
  FileChooser choose_file_;
  QLineEdit* file_ = nullptr;
  QPushButton* browse_ = nullptr;
  QLabel* view_ = nullptr;
  QSlider* slider_ = nullptr;
  QLabel* position_ = nullptr;
  QLabel* count_ = nullptr;
  QPushButton* ok_ = nullptr;
  std::string result_;
};

}  // namespace kavu::pellow
