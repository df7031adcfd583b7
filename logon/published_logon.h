#pragma once

#include <functional>
#include <optional>
#include <string>

#include "logon/client_rules.h"
#include "logon/debug_output.h"
#include "logon/next_gina.h"
#include "logon/seamless_launcher.h"
#include "logon/session_facts.h"
#include "logon/winlogon_services.h"
#include "logon/xp_session.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "shared/global_unit.h"

namespace kavu::logon {

inline constexpr std::string_view kProfilesFile = "BRAX_PRF.CNF";
inline constexpr std::string_view kDefaultScanningMessage =
    "Scanning servers for this user account...  Please Wait...";

// The arguments of WlxLoggedOutSAS, handed on to the next library unchanged.
struct LoggedOutSasArgs {
  void* context = nullptr;
  uint32_t sas_type = 0;
  uint64_t* authentication_id = nullptr;
  void* logon_sid = nullptr;
  uint32_t* options = nullptr;
  WLX_HANDLE* token = nullptr;
  PWLX_MPR_NOTIFY_INFO notify = nullptr;
  void** profile = nullptr;
};

// What one logon works with; all of it outlives the call.
struct PublishedLogonParts {
  const platform::Machine* machine = nullptr;
  platform::Registry* registry = nullptr;
  SessionFacts* facts = nullptr;
  const DebugOutput* log = nullptr;
  const NextGina* next = nullptr;
  ClientRulesReader* rules_reader = nullptr;
  const WinlogonServices* winlogon = nullptr;
  SeamlessLauncher* launcher = nullptr;
  XpSession* xp = nullptr;  // the Windows XP path; null elsewhere
  // Shows the information window with a line of what the logon is about.
  std::function<void(const std::string& activity)> show_information;
  std::string store_path;
};

// The facts of the session, gathered once per logon.
struct LogonFacts {
  int32_t session_id = -1;
  std::string client_address;
  std::string client_name;
  std::string application_name;
  std::optional<std::string> initial_program;
  std::string working_directory;
};

// The information window's line: the application a published logon is to start, or the logon
// itself where none is (the console, a client handled as the console, no initial program).
std::string InformationActivity(const LogonFacts& facts, bool console);

// True unless BRAX_PRF.CNF's line 0 is "OFF", "Off" or "off".
bool AllowProfiles(const std::string& store_path, const DebugOutput& log);

// One call of WlxLoggedOutSAS: the client rules, the next library's logon and, for a published
// session, the status message and the start of the seamless window handler.
class PublishedLogon {
 public:
  explicit PublishedLogon(const PublishedLogonParts& parts) : p_(parts) {}
  int32_t WlxLoggedOutSAS(const LoggedOutSasArgs& args);

 private:
  LogonFacts GatherFacts();
  void LogHeader(const LogonFacts& facts) const;
  void LogDetails(const ClientRules& rules) const;
  void ShowScanningMessage(const LogonSettings& settings) const;
  void ReleaseProfile(void** profile) const;

  PublishedLogonParts p_;
};

}  // namespace kavu::logon
