/*
 * Wraps the Winlogon dispatch table handed to Set, so each call first checks that a table and the
 * entry it needs are present and otherwise answers 0 or false, or does nothing.
 */
#include "logon/winlogon_services.h"

#include "platform/base/text.h"

namespace kavu::logon {

int32_t WinlogonServices::MessageBox(std::string_view text, std::string_view caption,
                                     uint32_t style) const {
  if (table_ == nullptr || table_->WlxMessageBox == nullptr) return 0;
  // The table's message box takes char16_t strings, so both texts are converted and kept alive
  // until the call returns.
  std::u16string wide_text = platform::Utf16FromUtf8(text);
  std::u16string wide_caption = platform::Utf16FromUtf8(caption);
  return table_->WlxMessageBox(wlx_, wide_text.c_str(), wide_caption.c_str(), style);
}

void WinlogonServices::Free(void* memory) const {
  if (memory != nullptr && table_ != nullptr && table_->WlxFreeMemory != nullptr) {
    table_->WlxFreeMemory(memory);
  }
}

bool WinlogonServices::SwitchDesktopToUser() const {
  // Only a zero result from the table's call counts as success.
  return table_ != nullptr && table_->WlxSwitchDesktopToUser != nullptr &&
         table_->WlxSwitchDesktopToUser(wlx_) == 0;
}

bool WinlogonServices::SwitchDesktopToWinlogon() const {
  return table_ != nullptr && table_->WlxSwitchDesktopToWinlogon != nullptr &&
         table_->WlxSwitchDesktopToWinlogon(wlx_) == 0;
}

}  // namespace kavu::logon
