#include "logon/information_presenter.h"

namespace kavu::logon {

void InformationPresenter::FormShow() { view_.StartTimer(kShowTime); }

void InformationPresenter::Timer1Timer() { Close("INFOUNIT exits"); }

void InformationPresenter::Label3Click() { Close("INFOUNIT user clicked on form"); }

// A click after the timer closed the window (or the reverse) must not log twice.
void InformationPresenter::Close(std::string_view line) {
  view_.StopTimer();
  if (closed_) return;
  closed_ = true;
  log_.WriteDebugLine(line);
  view_.CloseWindow();
}

}  // namespace kavu::logon
