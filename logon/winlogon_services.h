#pragma once

#include <string>
#include <string_view>

#include "platform/winlogon/wlx.h"

namespace kavu::logon {

// Winlogon's services as the dispatch table of WlxInitialize gives them. Every call is safe
// before WlxInitialize: it then does nothing and answers "no".
class WinlogonServices {
 public:
  void Set(WLX_HANDLE wlx, void* functions) {
    wlx_ = wlx;
    table_ = static_cast<PWLX_DISPATCH_VERSION_1_0>(functions);
  }
  int32_t MessageBox(std::string_view text, std::string_view caption, uint32_t style) const;
  void Free(void* memory) const;
  bool SwitchDesktopToUser() const;
  bool SwitchDesktopToWinlogon() const;

 private:
  WLX_HANDLE wlx_ = nullptr;
  PWLX_DISPATCH_VERSION_1_0 table_ = nullptr;
};

}  // namespace kavu::logon
