#pragma once

#include <sys/types.h>

#include <cstdint>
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
};
using DesktopStarter =
    std::function<std::unique_ptr<SessionDesktop>(DesktopSize size, std::string* error)>;

// What a session asks of the connection attached to it. Called under the manager's lock:
// only raise a flag there.
class SessionConnection {
 public:
  virtual ~SessionConnection() = default;
  virtual void RequestClose(bool logged_off) = 0;
};

// What a connection attached to a session works with.
struct AttachedSession {
  std::string display;  // the desktop's DISPLAY
  std::shared_ptr<SessionChannels> channels;
};

// Why a logon failed, for the log.
enum class LogonFailure { kNone, kNoSession, kCredentials, kNoProgram };

// The sessions of one terminal server, kept current in the machine's session table. Ids start
// at 1 and the lowest free one is taken. A session is Connected from its connection until its
// logon, Active while a logged-on connection shows it and Disconnected when that connection
// went away; its programs and desktop last until it is logged off. Safe across threads.
class SessionManager {
 public:
  using Log = std::function<void(const std::string&)>;

  SessionManager(const Machine& machine, SessionLogon& logon, DesktopStarter desktops,
                 TermsrvConfig config, Log log);
  ~SessionManager();

  // A new connection's session, with what its client said about itself.
  uint32_t Open(const ClientInfo& client);

  // Logs the client's user on (the password is wiped). The session the connection goes on
  // with: `id`, or the user's disconnected session, to which the connection moves (then `id`
  // ends). nullopt when the logon failed; `id` has ended then.
  std::optional<uint32_t> LogOn(uint32_t id, ClientInfo& client, LogonFailure* failure);

  // The size of the session's desktop (for a reattached session, the size it was made with).
  std::optional<DesktopSize> Size(uint32_t id) const;

  // Starts the session's desktop, channel server and first program when it has none yet and
  // attaches the connection and its channel link (before the program starts, so that it can
  // open channels at once): the session becomes Active. nullopt with `error` set when that
  // fails (the session is logged off then).
  std::optional<AttachedSession> Attach(uint32_t id, SessionConnection* connection,
                                        std::shared_ptr<ChannelLink> link, std::string* error);

  // The connection went away: a logged-on session is kept Disconnected, any other ends.
  void Detach(uint32_t id, SessionConnection* connection);

  // Ends the session's programs, desktop and record; its connection is told so.
  bool LogOff(uint32_t id);
  // Closes the session's connection and keeps the session Disconnected.
  bool Disconnect(uint32_t id);

  // Logs off the sessions whose first program has ended.
  void LogOffEndedSessions();
  void LogOffAll();

  std::vector<SessionInfo> List() const;
  // The first program's pid of a session, -1 when it has none.
  pid_t ProgramOf(uint32_t id) const;

 private:
  struct Session {
    SessionInfo info;
    DesktopSize size;
    bool logged_on = false;
    bool starting = false;
    std::unique_ptr<SessionDesktop> desktop;
    std::shared_ptr<SessionChannels> channels;
    std::vector<std::string> argv;
    std::filesystem::path working_directory;
    pid_t program = -1;
    int program_fd = -1;  // a pidfd: readable once the program has ended
    bool program_ended = false;
    SessionConnection* connection = nullptr;
  };

  uint32_t FreeId() const;
  void Record(const Session& s);
  // Takes a session out of the map under the lock; the caller ends it outside the lock.
  std::unique_ptr<Session> Take(uint32_t id);
  void End(std::unique_ptr<Session> s);

  Machine machine_;
  SessionLogon& logon_;
  DesktopStarter desktops_;
  TermsrvConfig config_;
  Log log_;
  SessionTable table_;
  mutable std::mutex mutex_;
  std::map<uint32_t, std::unique_ptr<Session>> sessions_;
};

}  // namespace kavu::platform
