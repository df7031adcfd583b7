#pragma once

#include <QDialog>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;

namespace kavu::client {

// "Confirm Action": a question or a notice with the check box that stops it from being asked
// again.
class ConfirmDialog : public QDialog {
 public:
  explicit ConfirmDialog(QWidget* parent = nullptr);

  QLabel* label() const { return label_; }
  QCheckBox* dont_ask() const { return dont_ask_; }
  QPushButton* yes_button() const { return yes_; }
  QPushButton* no_button() const { return no_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* label_ = nullptr;
  QCheckBox* dont_ask_ = nullptr;
  QPushButton* yes_ = nullptr;
  QPushButton* no_ = nullptr;
};

// A notice with an "&Ok" button; true when the user ticked the check box.
bool ShowNotice(const std::string& text, QWidget* parent = nullptr);

// A yes-or-no question without the check box; true for "&Yes".
bool AskConfirmation(const std::string& text, QWidget* parent = nullptr);

}  // namespace kavu::client
