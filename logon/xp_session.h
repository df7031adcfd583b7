#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logon/debug_output.h"
#include "logon/next_gina.h"
#include "logon/winlogon_services.h"
#include "platform/accounts/account_identity.h"
#include "platform/machine/machine.h"
#include "platform/protect/data_protection.h"
#include "platform/registry/registry.h"
#include "platform/sessions/session_control_protocol.h"

namespace kavu::logon {

inline constexpr std::string_view kClientsKey = "SOFTWARE\\Brennholt\\Kavu\\Clients";
inline constexpr std::string_view kSessionsKey = "SOFTWARE\\Brennholt\\Kavu\\Sessions";

struct PublishedSessionStart {
  std::string user, domain, password;
  std::string application, working_directory;
  int32_t session = -1;
  std::string client_name;
  ~PublishedSessionStart() { platform::WipeString(password); }
};

// What the Windows XP path does to the session beyond the library's own records: kept apart so
// that a test can follow the order of events.
class XpSessionControl {
 public:
  virtual ~XpSessionControl() = default;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
  // Tells the terminal server that the library logged `user` on in `session`; the session's
  // Default desktop comes with kStay. nullopt when the terminal server did not take it.
  virtual std::optional<platform::SessionLogonOutcome> ReportLogon(int32_t session,
                                                                   const std::string& user,
                                                                   const std::string& domain,
                                                                   std::string* display) = 0;
  // Ends every process of the session but the ones of the session's own machinery.
  virtual void KillSessionProcesses(int32_t session) = 0;
  virtual void ResetSession(int32_t session) = 0;
};

// The platform's session operations: the session's processes through `sessions` and the
// reset through the terminal server (a log-off of the session).
class PlatformSessionControl final : public XpSessionControl {
 public:
  explicit PlatformSessionControl(platform::Machine machine) : machine_(std::move(machine)) {}
  void Sleep(std::chrono::milliseconds d) override;
  std::optional<platform::SessionLogonOutcome> ReportLogon(int32_t session, const std::string& user,
                                                           const std::string& domain,
                                                           std::string* display) override;
  void KillSessionProcesses(int32_t session) override;
  void ResetSession(int32_t session) override;

 private:
  platform::Machine machine_;
};

// The programs' names that KillSessionProcesses leaves to the session's reset.
bool IsKeptSessionProgram(std::string_view program_name);

// The published session on Windows XP: the library logs the user on itself, runs the
// support programs and the seamless window handler as the user, waits for the handler to end
// and then tears the session down.
class XpSession {
 public:
  XpSession(const platform::Machine& machine, platform::Registry& registry, const DebugOutput& log,
            const NextGina& next, const WinlogonServices& winlogon, std::filesystem::path lurra,
            XpSessionControl& control)
      : machine_(machine),
        registry_(registry),
        log_(log),
        next_(next),
        winlogon_(winlogon),
        lurra_(std::move(lurra)),
        control_(control) {}

  // An empty initial program becomes explorer.exe of SystemRoot, an empty folder SystemRoot.
  // A session's missing program counts as empty: the sessions layer gives none for it.
  void ApplyDefaults(int32_t session, std::optional<std::string>* program,
                     std::string* folder) const;

  // Records the client as connected in `session`, in one step with the check: false (nothing
  // written) when a live record of another connected session has it. A record whose session is
  // gone or now serves another client is stale and replaced; one of a disconnected session is
  // kept, since the logon may take that session back.
  bool RegisterClientOnce(const std::string& client_name, int32_t session);
  // Removes the client's record when it is the one of `session`.
  void UnregisterClient(const std::string& client_name, int32_t session);
  bool IsClientRegistered(const std::string& client_name);
  void WriteSessionUser(int32_t session, const std::string& user, const std::string& domain);
  void DeleteSessionKey(int32_t session);
  // From WlxLogoff: the records of the session go.
  void Logoff(int32_t session);

  // Runs the whole published session and returns WLX_SAS_ACTION_LOGOFF.
  int32_t RunPublishedSession(const PublishedSessionStart& start);

 private:
  // The pid of the started handler, -1 when none was started.
  pid_t LaunchSeamlessHandler(const PublishedSessionStart& start, const std::string& display);
  std::vector<std::string> UserEnvironment(const PublishedSessionStart& start,
                                           const std::string& display) const;
  void DoSupportApps(const PublishedSessionStart& start, const std::vector<std::string>& env);
  // In the working directory when it exists, else in the user's profile folder.
  pid_t StartAsUser(const PublishedSessionStart& start, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, const std::string& folder);
  // The application's argument vector; explorer.exe is the machine's shell.
  std::vector<std::string> ApplicationVector(const std::string& application);
  void RecordClient(const std::string& client_name, int32_t session);
  std::optional<std::string> ClientOwner(const std::string& client_name);

  const platform::Machine& machine_;
  platform::Registry& registry_;
  const DebugOutput& log_;
  const NextGina& next_;
  const WinlogonServices& winlogon_;
  std::filesystem::path lurra_;
  XpSessionControl& control_;
  // Who the session's programs run as, from its logon on.
  std::optional<platform::AccountIdentity> user_;
  pid_t app_process_ = -1;
  pid_t clip_process_ = -1;
};

}  // namespace kavu::logon
