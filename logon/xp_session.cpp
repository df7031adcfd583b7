/*
 * Runs a published session on Windows XP and keeps its registry records: which client is connected
 * in which session, and which user owns each session. Client records are read and written under
 * one file lock shared by the machine's Winlogon processes. RunPublishedSession drives the whole
 * session: it reports the logon, records the client and switches to the user's desktop. It then
 * logs the user on, starts usrlogon.cmd, the application, rdpclip and the seamless handler as the
 * user, and waits for the handler to end. Teardown follows in a fixed order. LaunchSeamlessHandler
 * sets user_ before DoSupportApps and StartAsUser read it, and app_process_ and clip_process_
 * carry the started pids through to teardown.
 */
#include "logon/xp_session.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "logon/seamless_launcher.h"
#include "platform/accounts/logon_user.h"
#include "platform/base/child_wait.h"
#include "platform/base/descriptors.h"
#include "platform/base/file_lock.h"
#include "platform/base/text.h"
#include "platform/desktop/child_process.h"
#include "platform/machine/path_map.h"
#include "platform/perfdata/program_name.h"
#include "platform/services/detached_process.h"
#include "platform/sessions/program_match.h"
#include "platform/sessions/session_output.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_program.h"
#include "platform/sessions/session_table.h"
#include "platform/sessions/wts_api.h"
#include "platform/termsrv/session_logon.h"
#include "platform/termsrv/termsrv_config.h"

namespace kavu::logon {
namespace {

using platform::Hive;

constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// The pause used before the user's programs start, after switching back to Winlogon's desktop and
// after the session reset.
constexpr std::chrono::milliseconds kHalfSecond{500};

// For example, session 3 gives kSessionsKey followed by "\3".
std::string SessionKey(int32_t session) {
  return std::string(kSessionsKey) + "\\" + std::to_string(session);
}

// Serialises check-and-record of the client records between the Winlogon processes of the
// machine: the registry layer commits each call on its own.
std::filesystem::path ClientsLockPath(const platform::Machine& machine) {
  return machine.DataDirectory("registry") / "clients.lock";
}

// The command line as an argument vector, resolved as the terminal server resolves its
// start programs; empty when the program is not there.
std::vector<std::string> CommandVector(const platform::Machine& machine, std::string_view line) {
  // The resolver's error text is discarded; an empty vector makes StartAsUser start nothing and
  // return -1.
  std::string error;
  return platform::ResolveCommandLine(machine, std::string(line), &error)
      .value_or(std::vector<std::string>{});
}

// Built once on first use; the names are upper case because IsKeptSessionProgram compares
// upper-cased names.
const std::vector<std::string_view>& KeptSessionPrograms() {
  static const std::vector<std::string_view> kKept = {
      "CSRSS.EXE", "SMSS.EXE", "WINLOGON.EXE", "KAVU-WINLOGON.EXE", "XVFB.EXE", "OPENBOX.EXE"};
  return kKept;
}

}  // namespace

bool IsKeptSessionProgram(std::string_view program_name) {
  // A name such as "Xvfb.exe" becomes "XVFB.EXE" and matches.
  const std::string upper = platform::ToUpperAscii(program_name);
  for (std::string_view kept : KeptSessionPrograms()) {
    if (upper == kept) return true;
  }
  return false;
}

void PlatformSessionControl::Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::optional<platform::SessionLogonOutcome> PlatformSessionControl::ReportLogon(
    int32_t session, const std::string& user, const std::string& domain, std::string* display) {
  // Session 0 and negative sessions are never reported; nullopt sends RunPublishedSession straight
  // to log-off.
  if (session <= 0) return std::nullopt;
  return platform::NotifySessionLogon(static_cast<uint32_t>(session), user, domain, display);
}

void PlatformSessionControl::KillSessionProcesses(int32_t session) {
  // Only negative sessions are skipped, so session 0 is passed on.
  if (session < 0) return;
  // What does not end within two seconds is killed.
  platform::EndSessionProcesses(machine_, static_cast<uint32_t>(session), -1,
                                std::chrono::seconds(2), KeptSessionPrograms());
}

void PlatformSessionControl::ResetSession(int32_t session) {
  // The caller is the session's Winlogon, which the reset ends: it cannot wait for the end.
  if (session > 0) {
    platform::WTSLogoffSession(platform::WTS_CURRENT_SERVER_HANDLE, static_cast<uint32_t>(session),
                               false);
  }
}

void XpSession::ApplyDefaults(int32_t session, std::optional<std::string>* program,
                              std::string* folder) const {
  // A positive session with no program gets an empty one, which the next steps turn into
  // explorer.exe; for session 0 a missing program stays missing, though the folder is still
  // defaulted.
  if (session > 0 && !program->has_value()) *program = std::string();
  // Falls back to C:\WINDOWS when the value cannot be read.
  std::string root =
      platform::ReadRegString(registry_, Hive::kLocalMachine, kCurrentVersionKey, "SystemRoot")
          .value_or("C:\\WINDOWS");
  // For example, "C:\WINDOWS" becomes "C:\WINDOWS\", so the program becomes
  // "C:\WINDOWS\explorer.exe".
  if (!root.ends_with('\\')) root += '\\';
  if (program->has_value() && (*program)->empty()) *program = root + "explorer.exe";
  if (folder->empty()) *folder = root;
}

std::optional<std::string> XpSession::ClientOwner(const std::string& client_name) {
  platform::RegValue value;
  // Any failure of the query, including a missing value, reads as no record.
  if (registry_.QueryValue(Hive::kLocalMachine, kClientsKey, client_name, &value) !=
      platform::kErrorSuccess) {
    return std::nullopt;
  }
  // A value that is not a string reads as "", which cannot be parsed as a session and is therefore
  // replaced by RegisterClientOnce.
  return value.AsString().value_or("");
}

bool XpSession::RegisterClientOnce(const std::string& client_name, int32_t session) {
  // The lock is held from the read to the write and is released when it goes out of scope.
  platform::FileLock lock(ClientsLockPath(machine_));
  if (std::optional<std::string> owner = ClientOwner(client_name)) {
    // An owner that does not parse leaves -1, so the record is overwritten below.
    int64_t id = -1;
    try {
      id = std::stoll(*owner);
    } catch (...) {
    }
    // A record of this same session, like one naming no session, is simply written again.
    if (id >= 0 && id != session) {
      std::optional<platform::SessionInfo> live =
          platform::SessionTable(machine_).Find(static_cast<uint32_t>(id));
      // For example, with owner "5", this logon in session 7 and session 5 live, connected and
      // serving the same client, the result is false and nothing is written.
      if (live && platform::EqualsNoCase(live->client_name, client_name)) {
        // The device left that session: this logon may be its way back (the terminal server
        // moves the connection there), so the record stays until the logon is placed.
        return live->state == platform::ConnectState::kDisconnected;
      }
    }
  }
  // The key is created first so that the very first record has somewhere to go.
  registry_.CreateKey(Hive::kLocalMachine, kClientsKey);
  registry_.SetValue(Hive::kLocalMachine, kClientsKey, client_name,
                     platform::RegValue::Sz(std::to_string(session)));
  return true;
}

void XpSession::RecordClient(const std::string& client_name, int32_t session) {
  // Unlike RegisterClientOnce, this overwrites any owner unconditionally.
  platform::FileLock lock(ClientsLockPath(machine_));
  registry_.CreateKey(Hive::kLocalMachine, kClientsKey);
  registry_.SetValue(Hive::kLocalMachine, kClientsKey, client_name,
                     platform::RegValue::Sz(std::to_string(session)));
}

bool XpSession::IsClientRegistered(const std::string& client_name) {
  // Reads without the lock, so the answer holds only for the moment of the read.
  return ClientOwner(client_name).has_value();
}

void XpSession::UnregisterClient(const std::string& client_name, int32_t session) {
  platform::FileLock lock(ClientsLockPath(machine_));
  // Compared as strings: a record of "12" is removed only for session 12, and records of other
  // sessions stay.
  if (ClientOwner(client_name) == std::to_string(session)) {
    registry_.DeleteValue(Hive::kLocalMachine, kClientsKey, client_name);
  }
}

void XpSession::WriteSessionUser(int32_t session, const std::string& user,
                                 const std::string& domain) {
  platform::WriteRegString(registry_, Hive::kLocalMachine, SessionKey(session), "user", user);
  platform::WriteRegString(registry_, Hive::kLocalMachine, SessionKey(session), "domain", domain);
}

void XpSession::DeleteSessionKey(int32_t session) {
  // DeleteTree runs only when the key opens.
  if (registry_.OpenKey(Hive::kLocalMachine, SessionKey(session)) == platform::kErrorSuccess) {
    registry_.DeleteTree(Hive::kLocalMachine, SessionKey(session));
  }
}

void XpSession::Logoff(int32_t session) {
  // Session 0 and negative sessions keep their records.
  if (session <= 0) return;
  // The session key is removed before the lock is taken, since the lock serialises client records
  // only.
  DeleteSessionKey(session);
  platform::FileLock lock(ClientsLockPath(machine_));
  std::vector<std::string> names;
  // All names are collected first, so values are deleted only after the enumeration is done.
  registry_.EnumValues(Hive::kLocalMachine, kClientsKey, &names);
  for (const std::string& name : names) {
    if (ClientOwner(name) == std::to_string(session)) {
      registry_.DeleteValue(Hive::kLocalMachine, kClientsKey, name);
    }
  }
}

// Winlogon's own with the user's entries: the user's programs run on the session's Default
// desktop.
std::vector<std::string> XpSession::UserEnvironment(const PublishedSessionStart& s,
                                                    const std::string& display) const {
  const std::string profile = (machine_.ProfilesDirectory() / s.user).string();
  // Dereferences user_, so this must run after LaunchSeamlessHandler has set it.
  std::vector<std::string> own = platform::SessionUserEnvironment(
      machine_, static_cast<uint32_t>(s.session), display, *user_, s.domain);
  own.push_back("USERNAME=" + s.user);
  own.push_back("USERPROFILE=" + profile);
  std::vector<std::string> env;
  // Winlogon's own folders are not the user's.
  for (std::string& e : platform::EnvironmentWith(own)) {
    // The entry is filtered from the merged list, whichever of its sources supplied it.
    if (!e.starts_with("XDG_RUNTIME_DIR=")) env.push_back(std::move(e));
  }
  return env;
}

pid_t XpSession::StartAsUser(const PublishedSessionStart& s, const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& folder) {
  // Nothing is started without a resolved program or a logged-on user; -1 tells the caller so.
  if (argv.empty() || !user_) return -1;
  platform::DetachedLaunch launch;
  launch.argv = argv;
  launch.env = env;
  launch.identity = platform::ProcessIdentityOf(*user_);
  launch.cwd = platform::SessionWorkingDirectory(machine_, s.user, folder);
  // In Winlogon's group: Winlogon ends the group with the session.
  launch.process_group = ::getpgrp();
  std::string error;
  // Its output is its user's alone, within a bound; without its copier it is dropped.
  std::optional<platform::SessionOutput> output = platform::SessionOutput::Start(
      machine_, static_cast<uint32_t>(s.session), *user_, launch.process_group, &error);
  if (output) {
    // The copier object lives until SpawnDetached returns, so the descriptor is still open when
    // the child is spawned.
    launch.output_fd = output->fd();
  } else {
    log_.WriteDebugLine("The output of " + s.user + "'s programs is dropped: " + error);
    launch.output = "/dev/null";
  }
  return platform::SpawnDetached(launch, &error);
}

std::vector<std::string> XpSession::ApplicationVector(const std::string& application) {
  // The shell substitution happens only when explorer.exe does not resolve; for example, an
  // unresolvable "explorer.exe" runs the terminal server's default_shell instead.
  std::vector<std::string> argv = CommandVector(machine_, application);
  if (argv.empty() && platform::ProgramNameFromPath(
                          platform::ProgramFromCommandLine(application)) == "EXPLORER.EXE") {
    argv = CommandVector(machine_, platform::ReadTermsrvConfig(registry_).default_shell);
  }
  return argv;
}

void XpSession::DoSupportApps(const PublishedSessionStart& s, const std::vector<std::string>& env) {
  log_.WriteDebugLine("Do_Support_Apps called");
  // Both are reset first, so a start that fails leaves -1 for teardown.
  app_process_ = -1;
  clip_process_ = -1;
  log_.WriteDebugLine("Do_Support_Apps starting userlogon.cmd");
  std::filesystem::path script =
      platform::MatchComponent(machine_.SystemDirectory(), "usrlogon.cmd");
  // The script runs only when it is executable. Its pid is not kept, so teardown reaches it only
  // through KillSessionProcesses.
  if (::access(script.c_str(), X_OK) == 0) {
    StartAsUser(s, {script.string()}, env, s.working_directory);
  }
  log_.WriteDebugLine("Do_Support_Apps starting appnam = " + s.application +
                      " in dir defdir = " + s.working_directory);
  app_process_ = StartAsUser(s, ApplicationVector(s.application), env, s.working_directory);
  // The session's programs know the program by the process it started as, whatever it becomes.
  std::string error;
  // Recorded only for a started program in a positive session; failing to record is logged and
  // does not stop the start.
  if (app_process_ > 0 && s.session > 0 &&
      !platform::RecordSessionProgram(machine_, static_cast<uint32_t>(s.session), app_process_,
                                      &error)) {
    log_.WriteDebugLine("Do_Support_Apps cannot record the program: " + error);
  }
  log_.WriteDebugLine("Do_Support_Apps starting RDPClip.exe");
  // The empty folder makes StartAsUser use the user's profile folder.
  clip_process_ = StartAsUser(s, CommandVector(machine_, "rdpclip"), env, "");
}

pid_t XpSession::LaunchSeamlessHandler(const PublishedSessionStart& given,
                                       const std::string& display) {
  // A copy, so the defaults below do not change the caller's start; the copy's destructor wipes
  // its own password.
  PublishedSessionStart s = given;
  const std::filesystem::path profile = machine_.ProfilesDirectory() / s.user;
  log_.WriteDebugLine("Home Drive and path - " + profile.string());
  // For example, an empty application becomes explorer.exe in c:\, which ApplicationVector may
  // turn into the configured shell.
  if (s.application.empty()) {
    s.application = "explorer.exe";
    s.working_directory = "c:\\";
  }
  // Credentials are checked before the identity is looked up; a failure here returns -1 without a
  // log line.
  if (!platform::LogonUser(machine_, s.user, s.domain, s.password)) return -1;
  log_.WriteDebugLine("Profile path - " + profile.string());
  log_.WriteDebugLine("LoadUserProfile  (ProfilePath=" + profile.string() + ")");
  std::string error;
  // user_ keeps this identity for the later StartAsUser calls.
  user_ = platform::SessionUserIdentity(machine_, s.user, &error);
  if (!user_) {
    log_.WriteDebugLine("LoadUserProfile fails with error - " + error);
    return -1;
  }
  log_.WriteDebugLine("CreateEnvironmentBlock");
  const std::vector<std::string> env = UserEnvironment(s, display);

  control_.Sleep(kHalfSecond);
  DoSupportApps(s, env);
  // The handler runs with the same environment and identity as the support programs.
  pid_t lurra = StartSeamlessHandler({lurra_, env, {}, platform::ProcessIdentityOf(*user_)}, s.user,
                                     s.domain, s.password, &error);
  if (lurra > 0) {
    log_.WriteDebugLine("Lurra.Exe started for session " + std::to_string(s.session) + " on PID " +
                        std::to_string(lurra));
  } else {
    log_.WriteDebugLine("Desktop failed to start");
  }
  log_.WriteDebugLine("Free environment block memory");
  return lurra;
}

int32_t XpSession::RunPublishedSession(const PublishedSessionStart& s) {
  // Winlogon did not log the user on itself: the terminal server hears of the logon here, makes
  // the session the user's with its Default desktop, or moves the connection to the user's
  // session that waits disconnected.
  std::string display;
  std::optional<platform::SessionLogonOutcome> outcome =
      control_.ReportLogon(s.session, s.user, s.domain, &display);
  // Both nullopt and kMoved differ from kStay, so either leads to the log-off branch.
  if (outcome != platform::SessionLogonOutcome::kStay) {
    log_.WriteDebugLine(outcome == platform::SessionLogonOutcome::kMoved
                            ? "The connection went to the session of " + s.user
                            : "The terminal server did not take the logon of " + s.user);
    // Only this session's record is removed; a record held by another session stays.
    UnregisterClient(s.client_name, s.session);
    return WLX_SAS_ACTION_LOGOFF;
  }
  RecordClient(s.client_name, s.session);
  // The Winlogon host switches to the Default desktop.
  if (!winlogon_.SwitchDesktopToUser()) {
    winlogon_.MessageBox("SwitchDesktop exception - the Winlogon host did not switch desktops",
                         "Error", WLX_MB_OK | WLX_MB_ICONERROR);
  }
  WriteSessionUser(s.session, s.user, s.domain);

  pid_t lurra = LaunchSeamlessHandler(s, display);
  // Blocks until the handler exits; if it never started, teardown begins at once.
  if (lurra > 0) platform::WaitForChild(lurra);

  DeleteSessionKey(s.session);
  UnregisterClient(s.client_name, s.session);
  winlogon_.SwitchDesktopToWinlogon();
  control_.Sleep(kHalfSecond);
  // Asks the next GINA's status-message export to show "Logging off" in front.
  Forward<PFN_WLX_DISPLAY_STATUS_MESSAGE>(
      next_, WlxExport::kDisplayStatusMessage, WLX_BOOL{WLX_FALSE}, next_.context,
      static_cast<WLX_HANDLE>(nullptr), uint32_t{STATUSMSG_OPTION_SETFOREGROUND}, u"Logoff",
      u"Logging off");
  // The application and the clipboard program go at once; the rest get the session's grace.
  platform::KillProcesses({app_process_, clip_process_});
  // Reset so that no later teardown targets pids that may since have been reused.
  app_process_ = -1;
  clip_process_ = -1;
  // Session 0's processes are left alone.
  if (s.session != 0) control_.KillSessionProcesses(s.session);
  // The status message is removed before the reset.
  Forward<PFN_WLX_REMOVE_STATUS_MESSAGE>(next_, WlxExport::kRemoveStatusMessage,
                                         WLX_BOOL{WLX_FALSE}, next_.context);
  // This asks the terminal server to log the session off, which ends this Winlogon.
  control_.ResetSession(s.session);
  control_.Sleep(kHalfSecond);
  return WLX_SAS_ACTION_LOGOFF;
}

}  // namespace kavu::logon
