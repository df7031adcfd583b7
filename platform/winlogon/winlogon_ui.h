#pragma once

#include <cstdint>
#include <string>

#include "platform/winlogon/wlx.h"

namespace kavu::platform {

// The windows the Winlogon host shows for its logon library on the Winlogon desktop. Called
// from the host's worker thread; each call returns once the window is closed.
class WinlogonUi {
 public:
  virtual ~WinlogonUi() = default;
  // WLX_IDOK and the other button results, or WLX_DLG_INPUT_TIMEOUT after `timeout_s` seconds
  // without input (0: none), or the result EndWindows gave.
  virtual int32_t MessageBox(const std::u16string& text, const std::u16string& caption,
                             uint32_t style, uint32_t timeout_s) = 0;
  virtual int32_t Dialog(WLX_DIALOG* dialog, uint32_t timeout_s) = 0;
  // Closes what is shown with `result` (a SAS came, the session ends); from any thread. With
  // `for_good`, whatever is asked for after it returns `result` at once.
  virtual void EndWindows(int32_t result, bool for_good) = 0;
  // Ends the program's event loop.
  virtual void Quit() = 0;
};

}  // namespace kavu::platform
