#pragma once

#include <chrono>

#include "logon/debug_output.h"

namespace kavu::logon {

// What the information window's presenter asks of the form.
class InformationView {
 public:
  virtual ~InformationView() = default;
  virtual void StartTimer(std::chrono::milliseconds interval) = 0;
  virtual void StopTimer() = 0;
  virtual void CloseWindow() = 0;
};

// The information window shown before the logon dialog: it closes by itself after six seconds
// or at once when the user clicks it.
class InformationPresenter {
 public:
  static constexpr std::chrono::milliseconds kShowTime{6000};

  InformationPresenter(InformationView& view, const DebugOutput& log) : view_(view), log_(log) {}

  void FormShow();
  void Timer1Timer();
  void Label3Click();
  bool closed() const { return closed_; }

 private:
  void Close(std::string_view line);

  InformationView& view_;
  const DebugOutput& log_;
  bool closed_ = false;
};

}  // namespace kavu::logon
