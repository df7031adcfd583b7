#pragma once

#include <QDialog>
#include <QTimer>
#include <memory>
#include <string>

#include "logon/information_presenter.h"

namespace kavu::logon {

// The form of the information window: a white top panel with two pictures and a one-line label
// below telling what the logon is about, caption "Information", fixed, without border icons,
// always on top and centred. Any click on it closes it.
class InformationWindow : public QDialog, public InformationView {
  Q_OBJECT

 public:
  InformationWindow(const DebugOutput& log, const std::string& activity, QWidget* parent = nullptr);

  void StartTimer(std::chrono::milliseconds interval) override;
  void StopTimer() override;
  void CloseWindow() override;

  InformationPresenter& presenter() { return presenter_; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  InformationPresenter presenter_;
  QTimer timer1_;
};

// Shows the window modally on the Winlogon host's display and returns when it has closed.
// The host's Qt application runs the form on its own thread; without one (no display) the
// window is left out with a log line.
void ShowInformationWindow(const DebugOutput& log, const std::string& activity);

}  // namespace kavu::logon
