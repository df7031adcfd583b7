#pragma once

#include <QDialog>
#include <array>

#include "affinity/console/affinity_dialog_presenter.h"
#include "affinity/console/form_prompts.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace kavu::morsk {

// The affinity dialog: a thin form over AffinityDialogPresenter, freed when it closes.
class AffinityDialog : public QDialog {
  Q_OBJECT
 public:
  AffinityDialog(platform::Registry& reg, int processor_count, FormPrompts prompts,
                 QWidget* parent = nullptr);

  AffinityDialogPresenter& presenter() { return presenter_; }
  // Loads the rule of the application and shows it in the controls.
  void LoadAffinityDialog(const QString& app, const QString& path);

  QCheckBox* box(int n) const { return boxes_[n]; }
  QCheckBox* enable_box() const { return enable_; }
  QComboBox* mode_list() const { return mode_; }
  QComboBox* priority_list() const { return priority_; }
  QPushButton* apply_button() const { return apply_; }

  void Button1Click();

 private:
  void Show();
  void ListChanged();

  AffinityDialogPresenter presenter_;
  FormPrompts prompts_;
  QLabel* image_ = nullptr;
  std::array<QCheckBox*, AffinityDialogPresenter::kBoxes> boxes_{};
  QCheckBox* enable_ = nullptr;
  QComboBox* mode_ = nullptr;
  QComboBox* priority_ = nullptr;
  QPushButton* apply_ = nullptr;
  bool showing_ = false;
};

// The position of the entry a list shows; -1 when its text is not that entry's (typed text).
int ChosenPosition(const QComboBox* list);

}  // namespace kavu::morsk
