#pragma once

#include <QDialog>
#include <QWidget>
#include <array>

#include "affinity/console/engine_check.h"
#include "affinity/console/engine_restart.h"
#include "affinity/console/form_prompts.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace kavu::morsk {

// The check window, shown modally when the first status check finds the engine stopped.
class EngineCheckWindow : public QDialog {
  Q_OBJECT
 public:
  EngineCheckWindow(Services& services, FormPrompts prompts, QWidget* parent = nullptr);

  EngineCheck& presenter() { return presenter_; }
  QPushButton* start_button() const { return start_; }
  QPushButton* close_button() const { return close_; }
  QLabel* progress() const { return progress_; }

  void Button1Click();

 private:
  void Sync();

  EngineCheck presenter_;
  FormPrompts prompts_;
  QLabel* message_ = nullptr;
  QLabel* progress_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* close_ = nullptr;
};

// The restart window: stops and starts the engine so that it reads its rules at once. Freed
// when it closes.
class EngineRestartWindow : public QWidget {
  Q_OBJECT
 public:
  explicit EngineRestartWindow(Services& services, QWidget* parent = nullptr);

  EngineRestart& presenter() { return presenter_; }
  QCheckBox* step(int i) const { return steps_[i]; }
  QLabel* progress() const { return progress_; }
  QPushButton* restart_button() const { return restart_; }
  QPushButton* close_button() const { return close_; }

  void Button1Click();

 private:
  void Sync();

  EngineRestart presenter_;
  std::array<QCheckBox*, 3> steps_{};
  QLabel* progress_ = nullptr;
  QPushButton* restart_ = nullptr;
  QPushButton* close_ = nullptr;
};

}  // namespace kavu::morsk
