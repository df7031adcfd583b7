#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/loader/library.h"
#include "platform/machine/machine.h"
#include "platform/sessions/session_processes.h"
#include "platform/winlogon/winlogon_protocol.h"
#include "platform/winlogon/winlogon_ui.h"
#include "platform/winlogon/wlx.h"

namespace kavu::platform {

struct WinlogonHostOptions {
  uint32_t session_id = 0;
  std::string winlogon_display;
  int socket_fd = -1;  // the pair to the terminal server
};

// Winlogon for one session: loads the logon library HKLM Winlogon `GinaDLL` names, negotiates,
// initialises it with the dispatch table of the negotiated version and drives it in Winlogon's
// order (SAS notice, logged-out SAS once the connection is there, the user's shell, log-off,
// shutdown), reporting desktops, the logon and the end to the terminal server.
class WinlogonHost {
 public:
  WinlogonHost(const Machine& machine, WinlogonHostOptions options, WinlogonUi& ui);
  ~WinlogonHost();
  WinlogonHost(const WinlogonHost&) = delete;
  WinlogonHost& operator=(const WinlogonHost&) = delete;

  // The library's calls, on the caller's (worker) thread, until the session is over; then the
  // terminal server is told and the UI quits. False when the library could not be used.
  bool Run();
  // Reads the terminal server's messages until the pair closes; on a thread of its own.
  void ReadTerminalServer();
  // The dispatch table's calls; hWlx is this host.
  static WinlogonHost* Current();
  void SasNotify(uint32_t sas);
  bool SetTimeout(uint32_t seconds);
  int32_t MessageBox(const char16_t* text, const char16_t* caption, uint32_t style);
  int32_t DialogBox(PWLX_DIALOG dialog);
  int32_t SwitchDesktop(bool user);
  bool SourceDesktop(PWLX_DESKTOP* desktop);
  bool QueryCredentials(PWLX_CLIENT_CREDENTIALS_INFO_V2_0 info, bool ts_logon);
  uint32_t QueryTerminalServicesData(PWLX_TERMINAL_SERVICES_DATA data, const char16_t* user);
  bool Disconnect();
  void SetContext(void* context) { context_ = context; }

 private:
  struct Exports;
  bool Load(std::string* error);
  void Log(const std::string& line) const;
  // Waits for the connection's logon data; false when the session ends first.
  bool WaitForConnect();
  // One logged-out SAS; true when it logged a user on (and `moved` when this session does not go
  // on with it: the connection went to another session of that user, or the session ended).
  bool LoggedOut(bool* moved, std::string* user, std::string* domain, std::u16string* env);
  void LoggedOn();
  void ShowStatus(const char16_t* message);
  void RemoveStatus();
  void WipeCredentials();
  bool Ending() const { return logoff_requested_ || disconnect_requested_; }

  Machine machine_;
  WinlogonHostOptions options_;
  WinlogonUi& ui_;
  Library library_;
  std::unique_ptr<Exports> exports_;
  uint32_t version_ = 0;
  void* context_ = nullptr;
  WLX_DISPATCH_VERSION_1_4 dispatch_{};
  uint32_t timeout_s_ = 0;
  bool on_user_desktop_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  std::string user_, domain_, client_name_;
  SecretText password_;
  std::optional<WinlogonLogonReply::Kind> logon_reply_;
  std::string default_display_;  // from the reply that kept the logon in this session
  std::atomic<bool> logoff_requested_{false};
  std::atomic<bool> disconnect_requested_{false};
  std::atomic<int> pending_sas_{-1};
  bool programs_changed_ = false;  // a child ended since the last look
  std::mutex send_mutex_;
  // Last: its reaper reports to the members above.
  std::unique_ptr<SessionDescendants> descendants_;
};

}  // namespace kavu::platform
