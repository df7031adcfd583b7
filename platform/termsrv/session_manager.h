#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/sessions/session_table.h"
#include "platform/termsrv/client_info.h"
#include "platform/termsrv/session_channels.h"
#include "platform/termsrv/session_logon.h"
#include "platform/termsrv/termsrv_config.h"

namespace kavu::platform {

// A session's desktop: an X display that lives as long as the session.
class SessionDesktop {
 public:
  virtual ~SessionDesktop() = default;
  virtual std::string name() const = 0;  // the value for DISPLAY
  // The Xauthority file with its cookie, the server's only; empty when it needs none.
  virtual std::filesystem::path authority() const { return {}; }
  // Gives the session's user (`uid`, `gid`) a copy of the cookie: the new file `file`, theirs
  // only, in a folder of theirs, which go with the desktop.
  virtual bool GrantUser(const std::filesystem::path& /*file*/, uid_t /*uid*/, gid_t /*gid*/,
                         std::string* /*error*/) {
    return true;
  }
};
// Which of a session's two desktops a start is for.
enum class DesktopRole { kWinlogon, kDefault };
using DesktopStarter = std::function<std::unique_ptr<SessionDesktop>(
    DesktopSize size, DesktopRole role, std::string* error)>;

// What a connection attached to a session works with.
struct AttachedSession {
  std::string display;              // DISPLAY of the desktop to capture and to play input into
  std::filesystem::path authority;  // the Xauthority file with its cookie (empty: none needed)
  std::shared_ptr<SessionChannels> channels;
  DesktopSize size;
  // The display is the session's Winlogon desktop, which may be smaller than the session: it is
  // shown at the top left of the client's desktop, which keeps its size.
  bool logon_desktop = false;
};

// Why a session closes its connection, as its client is told.
enum class CloseReason {
  kLoggedOff,       // the session has ended
  kDisconnected,    // an administrator disconnected it
  kUserDisconnect,  // its logon asked: the user cancelled the logon, or it failed
  kTakenOver,       // another connection of its user took the session
  kServerStop,      // the terminal server stops and logs every session off
  kNoMemory,        // the desktops of the connections not logged on have no room for it
};

// What a session asks of the connection attached to it. Called under the manager's lock:
// only note what to do there.
class SessionConnection {
 public:
  virtual ~SessionConnection() = default;
  virtual void RequestClose(CloseReason reason) = 0;
  // Show session `id` from now on (another desktop of the same session, or the session the
  // connection moved to); `logged_on` once its user has logged on.
  virtual void Show(uint32_t id, const AttachedSession& session, bool logged_on) = 0;
};

// The sessions of one terminal server, kept current in the machine's session table. Ids start
// at 1 and the lowest free one is taken. A session is Connected from its connection until its
// Winlogon host reports a logon, Active while a logged-on connection shows it and Disconnected
// when that connection went away; its programs, desktops and host last until it is logged off.
// Each session has a Winlogon desktop for its logon, no larger than the logon desktop's size
// and without GL, and a Default desktop of the session's size, which starts with the session
// only when the client's own credentials check (else at the logon) and is its user's (its
// cookie given to them) only at the logon. The Winlogon desktops of the sessions not logged on
// yet stay within the logon memory budget together. The connection shows the desktop its host
// switched to. Safe across threads.
class SessionManager final : private LogonHostEvents {
 public:
  using Log = std::function<void(const std::string&)>;

  SessionManager(const Machine& machine, SessionLogon& logon, DesktopStarter desktops,
                 TermsrvConfig config, Log log);
  ~SessionManager() override;

  // A new connection's session, with what its client said about itself.
  uint32_t Open(const ClientInfo& client);

  // The size of the session's desktops.
  std::optional<DesktopSize> Size(uint32_t id) const;

  // Starts the new session's Winlogon desktop, channel server and Winlogon host (which gets the
  // client's credentials; `client`'s password is wiped), and its Default desktop meanwhile when
  // the client's credentials check, and attaches the connection and its channel link; the
  // connection is told to show the session (Show) once its host runs. The Winlogon desktop
  // waits for room in the logon memory budget, until `deadline` at the latest (the
  // connection is closed then). nullopt with `error` set when that fails (the session ends
  // then). Takes as long as the starts: a connection calls it off its own thread.
  std::optional<AttachedSession> Attach(uint32_t id, SessionConnection* connection,
                                        std::shared_ptr<ChannelLink> link, ClientInfo& client,
                                        std::string* error,
                                        std::chrono::steady_clock::time_point deadline =
                                            std::chrono::steady_clock::time_point::max());

  // The connection went away: a logged-on session is kept Disconnected, any other ends. The
  // session that holds the connection is the one it leaves, else session `id`.
  void Detach(uint32_t id, SessionConnection* connection);

  // Ends the session's host, programs, desktops and record; its connection is told so.
  bool LogOff(uint32_t id);
  // The same, soon after the call (LogOffEndedSessions); false when there is no such session.
  bool RequestLogOff(uint32_t id);
  // A logon that the session's Winlogon made without its library returning it (the logon
  // library ran the session itself): as the host's own report.
  LogonOutcome ReportLogon(uint32_t id, const std::string& user, const std::string& domain) {
    return OnLoggedOn(id, user, domain);
  }
  // Closes the session's connection and keeps the session Disconnected.
  bool Disconnect(uint32_t id);

  // Logs off the sessions whose Winlogon host has logged off or died, or whose log-off was
  // requested.
  void LogOffEndedSessions();
  // Logs every session off, all at the same time: the server stops.
  void LogOffAll();

  std::vector<SessionInfo> List() const;
  // The uid of the session's user, the server's own until the logon; nullopt without the session.
  std::optional<uid_t> Owner(uint32_t id) const;
  // The pid of a session's Winlogon host, -1 when it has none.
  pid_t HostOf(uint32_t id) const;

 private:
  struct Session {
    SessionInfo info;
    DesktopSize size;
    bool logged_on = false;
    bool starting = false;
    bool host_ended = false;
    bool logoff_requested = false;
    bool on_user_desktop = false;
    bool default_starting = false;  // the Default desktop started with the session is not up yet
    bool moved_away = false;        // its logon went to another session: no Default desktop
    uint64_t logon_memory = 0;      // its share of the logon memory budget, until the logon
    uid_t uid = geteuid();
    std::unique_ptr<SessionDesktop> winlogon_desktop;
    std::unique_ptr<SessionDesktop> user_desktop;
    std::shared_ptr<SessionChannels> channels;
    std::shared_ptr<ChannelLink> link;
    std::unique_ptr<LogonHost> host;
    SessionConnection* connection = nullptr;
  };

  void OnDesktop(uint32_t id, bool user_desktop) override;
  LogonOutcome OnLoggedOn(uint32_t id, const std::string& user, const std::string& domain) override;
  void OnDisconnectRequest(uint32_t id) override;
  void OnHostEnded(uint32_t id) override;

  // Starts the session's Default desktop unless it has one (waiting for the one started with
  // the session) and publishes it; called with `lock` held, which it lets go meanwhile. False
  // when the session is gone or the desktop did not start.
  bool StartDefaultDesktop(std::unique_lock<std::mutex>& lock, uint32_t id);
  // The Default desktop started beside the session's Winlogon desktop, kept for its logon, when
  // the client's credentials were `checked`; either way the session stops waiting for it.
  void StartEarlyDefaultDesktop(uint32_t id, DesktopSize size, bool checked);
  // Gives the logged-on user of `s` the cookie of its Default desktop (once); false when that
  // fails, logged.
  bool GrantUserDesktop(Session& s);
  // Gives back the session's share of the logon memory budget; under the lock.
  void ReleaseLogonMemory(Session& s);
  // Whether `user` of `domain` has a session logged on, which a logon of theirs moves to.
  bool HasLoggedOnSession(const std::string& user, const std::string& domain) const;
  uint32_t FreeId() const;
  void Record(const Session& s);
  static AttachedSession Shown(const Session& s);
  // Takes a session out of the map under the lock; the caller ends it outside the lock.
  std::unique_ptr<Session> Take(uint32_t id, CloseReason reason = CloseReason::kLoggedOff);
  void End(std::unique_ptr<Session> s);
  // Ends the processes of the logged-on user of `s` (gone from the map) that outlived the
  // session, unless the user has another session here.
  void EndUserProcessesLeft(const Session& s);

  Machine machine_;
  SessionLogon& logon_;
  DesktopStarter desktops_;
  TermsrvConfig config_;
  Log log_;
  SessionTable table_;
  mutable std::mutex mutex_;
  std::condition_variable default_started_;
  std::condition_variable logon_memory_freed_;
  uint64_t logon_memory_ = 0;  // the shares the sessions not logged on hold
  std::map<uint32_t, std::unique_ptr<Session>> sessions_;
};

}  // namespace kavu::platform
