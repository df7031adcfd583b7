#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/winlogon/winlogon_ui.h"

class QDialog;

namespace kavu::platform {

// The host's windows as Qt dialogs on the program's display, made and run on the GUI thread.
class QtWinlogonUi final : public WinlogonUi {
 public:
  int32_t MessageBox(const std::u16string& text, const std::u16string& caption, uint32_t style,
                     uint32_t timeout_s) override;
  int32_t Dialog(WLX_DIALOG* dialog, uint32_t timeout_s) override;
  void EndWindows(int32_t result, bool for_good) override;
  void Quit() override;

 private:
  // Runs `fn` on the GUI thread and returns once it has.
  static void OnGui(const std::function<void()>& fn);
  std::optional<int32_t> Final();
  int32_t Run(QDialog* dialog, uint32_t timeout_s);

  std::mutex mutex_;
  std::optional<int32_t> final_;
  QPointer<QDialog> current_;  // GUI thread only
};

}  // namespace kavu::platform
