#include "platform/termsrv/session_manager.h"

#include <algorithm>
#include <thread>

#include "platform/accounts/account_identity.h"
#include "platform/base/debug_log.h"
#include "platform/base/text.h"
#include "platform/desktop/x_authority.h"
#include "platform/sessions/session_output.h"
#include "platform/sessions/session_processes.h"

namespace kavu::platform {

SessionManager::SessionManager(const Machine& machine, SessionLogon& logon, DesktopStarter desktops,
                               TermsrvConfig config, Log log)
    : machine_(machine),
      logon_(logon),
      desktops_(std::move(desktops)),
      config_(std::move(config)),
      log_(std::move(log)),
      table_(machine) {}

SessionManager::~SessionManager() { LogOffAll(); }

uint32_t SessionManager::FreeId() const {
  uint32_t id = 1;
  while (sessions_.count(id) != 0) ++id;
  return id;
}

void SessionManager::Record(const Session& s) {
  std::string error;
  if (!table_.Put(s.info, &error))
    log_("cannot record session " + std::to_string(s.info.id) + ": " + error);
}

AttachedSession SessionManager::Shown(const Session& s) {
  const SessionDesktop* d =
      s.on_user_desktop && s.user_desktop ? s.user_desktop.get() : s.winlogon_desktop.get();
  return AttachedSession{d != nullptr ? d->name() : std::string(),
                         d != nullptr ? d->authority() : std::filesystem::path(), s.channels,
                         s.size, d != nullptr && d == s.winlogon_desktop.get()};
}

void SessionManager::ReleaseLogonMemory(Session& s) {
  if (s.logon_memory == 0) return;
  logon_memory_ -= s.logon_memory;
  s.logon_memory = 0;
  logon_memory_freed_.notify_all();
}

bool SessionManager::HasLoggedOnSession(const std::string& user, const std::string& domain) const {
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& e) {
    const Session& o = *e.second;
    return o.logged_on && o.host && !o.host_ended && EqualsNoCase(o.info.user, user) &&
           EqualsNoCase(o.info.domain, domain);
  });
}

uint32_t SessionManager::Open(const ClientInfo& client) {
  auto s = std::make_unique<Session>();
  s->size = ClampDesktopSize(client.desktop_width, client.desktop_height);
  s->info.state = ConnectState::kConnected;
  s->info.connection = 1;
  s->info.user = client.user;
  s->info.domain = client.domain;
  s->info.client_name = client.client_name;
  s->info.client_address = client.client_address;
  s->info.initial_program = client.initial_program;
  s->info.working_directory = client.working_directory;
  s->info.desktop_width = s->size.width;
  s->info.desktop_height = s->size.height;
  std::lock_guard<std::mutex> lock(mutex_);
  s->info.id = FreeId();
  uint32_t id = s->info.id;
  Record(*s);
  sessions_[id] = std::move(s);
  return id;
}

std::optional<DesktopSize> SessionManager::Size(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->size;
}

std::optional<AttachedSession> SessionManager::Attach(
    uint32_t id, SessionConnection* connection, std::shared_ptr<ChannelLink> link,
    ClientInfo& client, std::string* error, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->starting || it->second->host) {
    client.WipePassword();
    *error = "session " + std::to_string(id) + " cannot take a connection";
    return std::nullopt;
  }
  it->second->starting = true;
  it->second->connection = connection;
  const DesktopSize size = it->second->size;
  const DesktopSize logon_size = LogonDesktopSize(size);
  const std::string address = it->second->info.client_address;
  // A logon that moves to its user's session needs no desktop of its own.
  const bool reconnects = HasLoggedOnSession(client.user, client.domain);

  // Until its user is checked a connection gets one small desktop, within the budget of all of
  // them: past it, it waits for room a while and is refused then.
  const uint64_t cost = LogonDesktopCost(logon_size);
  const auto until =
      std::min(deadline, std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 config_.logon_memory_wait));
  const bool room = logon_memory_freed_.wait_until(lock, until, [&] {
    auto found = sessions_.find(id);
    return found == sessions_.end() || found->second->connection != connection ||
           logon_memory_ + cost <= config_.logon_memory_budget;
  });
  it = sessions_.find(id);
  if (it == sessions_.end() || it->second->connection != connection || !room) {
    std::unique_ptr<Session> gone;
    if (it != sessions_.end()) {
      if (!room) {
        log_("connection from " + address + " refused: the desktops of the connections not " +
             "logged on use their memory budget (" +
             std::to_string(config_.logon_memory_budget >> 20) + " MB)");
        if (it->second->connection != nullptr)
          it->second->connection->RequestClose(CloseReason::kNoMemory);
      }
      gone = std::move(it->second);
      sessions_.erase(it);
      gone->connection = nullptr;
    }
    lock.unlock();
    client.WipePassword();
    End(std::move(gone));
    *error = room ? "its connection went while it waited for room"
                  : "no room in the logon memory budget";
    return std::nullopt;
  }
  logon_memory_ += cost;
  it->second->logon_memory = cost;
  lock.unlock();

  // The user's desktop starts beside the Winlogon one only for a client whose credentials
  // check: it is ready by the time the logon needs it, and stays the server's until then. The
  // check runs beside the Winlogon desktop's start, on a copy of the credentials of its own.
  std::thread early;
  if (!reconnects && !client.user.empty() && !client.password.empty()) {
    auto credentials = std::make_shared<ClientInfo>();
    credentials->user = client.user;
    credentials->domain = client.domain;
    credentials->password.reserve(64);
    credentials->password.assign(client.password);
    credentials->client_address = client.client_address;
    lock.lock();
    it = sessions_.find(id);
    if (it != sessions_.end()) it->second->default_starting = true;
    lock.unlock();
    early = std::thread([this, id, size, credentials] {
      const bool checked = logon_.ChecksClient(machine_, *credentials);
      credentials->WipePassword();
      StartEarlyDefaultDesktop(id, size, checked);
    });
  }
  auto join_early = [&early] {
    if (early.joinable()) early.join();
  };
  std::unique_ptr<SessionDesktop> winlogon = desktops_(logon_size, DesktopRole::kWinlogon, error);
  std::shared_ptr<SessionChannels> channels;
  if (winlogon) {
    auto log = [log = log_, id](const std::string& line) {
      log("session " + std::to_string(id) + ": " + line);
    };
    channels = SessionChannels::Start(machine_, id, log, error);
  }
  // Attached before the host starts, so that the programs of the logon can open channels.
  if (channels && link) channels->Attach(link);
  LogonHostLaunch launch{id, winlogon ? winlogon->name() : "",
                         winlogon ? winlogon->authority() : std::filesystem::path()};

  // The session holds its desktops before its host starts: the host's first reports need them.
  lock.lock();
  it = sessions_.find(id);
  Session* s = it == sessions_.end() ? nullptr : it->second.get();
  if (s != nullptr) {
    s->winlogon_desktop = std::move(winlogon);
    s->channels = channels;
    // A connection that went meanwhile gives its link up.
    if (s->connection == connection) {
      s->link = link;
    } else if (channels && link) {
      channels->Detach(link);
    }
    // Published, so that the session's programs find a desktop of theirs by its name.
    s->info.winlogon_display = launch.winlogon_display;
    Record(*s);
  }
  lock.unlock();
  std::unique_ptr<LogonHost> host;
  if (s != nullptr && channels) host = logon_.Start(launch, client, this, error);
  client.WipePassword();
  if (host) DebugMark("logon", "session " + std::to_string(id) + ": Winlogon host started");

  lock.lock();
  it = sessions_.find(id);
  if (it == sessions_.end()) {
    // Logged off while starting: End has taken what the session held; the host goes here.
    lock.unlock();
    host.reset();
    join_early();
    *error = "session " + std::to_string(id) + " was logged off";
    return std::nullopt;
  }
  s = it->second.get();
  s->starting = false;
  s->host = std::move(host);
  if (!s->host) {
    std::unique_ptr<Session> gone = std::move(it->second);
    sessions_.erase(it);
    ReleaseLogonMemory(*gone);
    gone->connection = nullptr;
    lock.unlock();
    End(std::move(gone));
    join_early();
    return std::nullopt;
  }
  // Under the lock: whatever the host reported meanwhile is in what the connection is shown.
  // The Winlogon desktop is shown at once, whether or not the Default one is up yet.
  const AttachedSession shown = Shown(*s);
  if (s->connection != nullptr) s->connection->Show(id, shown, s->logged_on);
  lock.unlock();
  join_early();
  return shown;
}

void SessionManager::StartEarlyDefaultDesktop(uint32_t id, DesktopSize size, bool checked) {
  std::string error;
  std::unique_ptr<SessionDesktop> desktop;
  if (checked) desktop = desktops_(size, DesktopRole::kDefault, &error);
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    Session& s = *it->second;
    s.default_starting = false;
    if (!desktop && checked) {
      // Tried again at the logon.
      log_("session " + std::to_string(id) + ": the Default desktop did not start early: " + error);
    } else if (!s.moved_away && !s.user_desktop) {
      s.user_desktop = std::move(desktop);
    }
  }
  default_started_.notify_all();
  // One the session does not take (gone, or its logon moved) goes outside the lock.
  lock.unlock();
  desktop.reset();
}

bool SessionManager::StartDefaultDesktop(std::unique_lock<std::mutex>& lock, uint32_t id) {
  // The start that runs beside the Winlogon desktop's is bounded as every start is.
  default_started_.wait(lock, [&] {
    auto found = sessions_.find(id);
    return found == sessions_.end() || !found->second->default_starting;
  });
  auto it = sessions_.find(id);
  // A session whose logon moved to another one is only waiting for its end.
  if (it == sessions_.end() || it->second->moved_away) return false;
  if (!it->second->user_desktop) {
    // One host reports a session's logon and desktops in turn: no other start runs meanwhile.
    const DesktopSize size = it->second->size;
    lock.unlock();
    std::string error;
    std::unique_ptr<SessionDesktop> desktop = desktops_(size, DesktopRole::kDefault, &error);
    lock.lock();
    it = sessions_.find(id);
    if (it == sessions_.end()) {
      // Logged off meanwhile: the desktop goes outside the lock.
      lock.unlock();
      desktop.reset();
      lock.lock();
      return false;
    }
    if (!desktop) {
      log_("session " + std::to_string(id) + " has no Default desktop: " + error);
      return false;
    }
    it->second->user_desktop = std::move(desktop);
  }
  Session& s = *it->second;
  // A logged-on user gets the cookie before the desktop is published: a program that finds it
  // reaches it.
  if (s.logged_on && !GrantUserDesktop(s)) return false;
  if (s.info.default_display != s.user_desktop->name()) {
    s.info.default_display = s.user_desktop->name();
    Record(s);
  }
  return true;
}

bool SessionManager::GrantUserDesktop(Session& s) {
  // A server that is not root runs the user's programs under its own account.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  std::string error;
  if (uid == 0) {
    if (std::optional<AccountIdentity> who = IdentityOf(machine_, s.info.user, &error)) {
      uid = who->uid;
      gid = who->gid;
    } else {
      log_("session " + std::to_string(s.info.id) + ": " + error);
    }
  }
  if (s.user_desktop->GrantUser(SessionUserXAuthority(machine_, s.info.id), uid, gid, &error))
    return true;
  log_("session " + std::to_string(s.info.id) +
       " cannot give its user the Default desktop: " + error);
  return false;
}

void SessionManager::OnDesktop(uint32_t id, bool user_desktop) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The library switches to the user's desktop only once it has logged the user on; it may do
  // so before it reports the logon.
  if (user_desktop && !StartDefaultDesktop(lock, id)) return;
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Session& s = *it->second;
  s.on_user_desktop = user_desktop;
  if (s.connection != nullptr) s.connection->Show(id, Shown(s), s.logged_on);
}

LogonOutcome SessionManager::OnLoggedOn(uint32_t id, const std::string& user,
                                        const std::string& domain) {
  DebugMark("logon", "session " + std::to_string(id) + ": logged on");
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return {};
  Session& s = *it->second;
  // One logon per session: a repeated report changes nothing.
  if (s.logged_on) {
    if (!s.user_desktop) return {};
    return {LogonOutcome::Kind::kStay, s.user_desktop->name()};
  }
  for (auto& [other_id, other] : sessions_) {
    if (other_id == id || !other->logged_on || !other->host || other->host_ended ||
        !EqualsNoCase(other->info.user, user) || !EqualsNoCase(other->info.domain, domain))
      continue;
    // The user's session takes the connection; the new one was only a logon. A connection that
    // still shows it is closed, and the session stays.
    if (other->connection != nullptr && other->connection != s.connection)
      other->connection->RequestClose(CloseReason::kTakenOver);
    if (other->link) other->channels->Detach(other->link);
    if (s.link && s.channels) {
      s.channels->Detach(s.link);
      other->channels->Attach(s.link);
    }
    other->link = std::move(s.link);
    other->connection = s.connection;
    s.connection = nullptr;
    other->info.client_name = s.info.client_name;
    other->info.client_address = s.info.client_address;
    // Its programs see a new client even where the state stays Active.
    if (other->connection != nullptr) ++other->info.connection;
    other->info.state =
        other->connection != nullptr ? ConnectState::kActive : ConnectState::kDisconnected;
    Record(*other);
    if (other->connection != nullptr) other->connection->Show(other_id, Shown(*other), true);
    log_(user + " from " + other->info.client_address + " reconnects to session " +
         std::to_string(other_id));
    // The Default desktop this session started for its logon is not needed: it goes now (or as
    // soon as its start is over), outside the lock.
    s.moved_away = true;
    ReleaseLogonMemory(s);
    std::unique_ptr<SessionDesktop> unused = std::move(s.user_desktop);
    s.on_user_desktop = false;
    if (!s.info.default_display.empty()) {
      s.info.default_display.clear();
      Record(s);
    }
    lock.unlock();
    unused.reset();
    return {LogonOutcome::Kind::kMoved, ""};
  }
  // The session is the user's from now on (another logon of the user moves here); its Default
  // desktop starts outside the lock.
  s.logged_on = true;
  ReleaseLogonMemory(s);
  // An output an earlier server left under the session's number is not this user's.
  RemoveSessionOutput(machine_, id);
  s.info.user = user;
  s.info.domain = domain;
  s.uid = logon_.UserUid(machine_, user, domain);
  std::string error;
  if (s.channels && !s.channels->SetOwner(s.uid, &error))
    log_("session " + std::to_string(id) + ": " + error);
  if (!StartDefaultDesktop(lock, id)) {
    it = sessions_.find(id);
    if (it != sessions_.end()) {
      it->second->logged_on = false;
      it->second->host_ended = true;
    }
    return {};
  }
  Session& now = *sessions_.at(id);
  // A desktop the library switched to before the logon becomes its user's only now.
  if (!GrantUserDesktop(now)) {
    now.logged_on = false;
    now.host_ended = true;
    return {};
  }
  // Active once its desktop is published, so that a program that sees the state finds it.
  now.info.state = now.connection != nullptr ? ConnectState::kActive : ConnectState::kDisconnected;
  Record(now);
  // The user of the logon, who need not be the one the client named.
  log_("session " + std::to_string(id) + " of " + (domain.empty() ? "" : domain + "\\") + user +
       " from " + now.info.client_address + " logged on");
  if (now.connection != nullptr) now.connection->Show(id, Shown(now), true);
  return {LogonOutcome::Kind::kStay, now.info.default_display};
}

void SessionManager::OnDisconnectRequest(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Session& s = *it->second;
  if (s.connection != nullptr) s.connection->RequestClose(CloseReason::kUserDisconnect);
  if (s.logged_on) {
    s.connection = nullptr;
    if (s.link && s.channels) s.channels->Detach(s.link);
    s.link.reset();
    s.info.state = ConnectState::kDisconnected;
    Record(s);
  }
}

void SessionManager::OnHostEnded(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second->host_ended = true;
}

void SessionManager::Detach(uint32_t id, SessionConnection* connection) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A connection that moved to another session may go before it has heard of the move: it
  // leaves the session that holds it, whatever id it gives.
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const auto& e) { return e.second->connection == connection; });
  if (it == sessions_.end()) it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Session& s = *it->second;
  // A connection that goes between its Client Info and its start has no session attached yet.
  const bool unattached = s.connection == nullptr && !s.host && !s.starting;
  if (s.connection != connection && !unattached) return;
  if (s.logged_on || s.starting) {
    s.connection = nullptr;
    if (s.link && s.channels) s.channels->Detach(s.link);
    s.link.reset();
    if (s.logged_on) {
      s.info.state = ConnectState::kDisconnected;
      Record(s);
    }
    if (s.logged_on) return;
    // A session still starting ends once its start is over and finds no connection.
    s.host_ended = true;
    return;
  }
  std::unique_ptr<Session> gone = std::move(it->second);
  sessions_.erase(it);
  ReleaseLogonMemory(*gone);
  gone->connection = nullptr;
  lock.unlock();
  End(std::move(gone));
}

std::unique_ptr<SessionManager::Session> SessionManager::Take(uint32_t id, CloseReason reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  if (it->second->connection != nullptr) it->second->connection->RequestClose(reason);
  std::unique_ptr<Session> s = std::move(it->second);
  sessions_.erase(it);
  ReleaseLogonMemory(*s);
  // A start that waits for room stops waiting for a session that is gone.
  logon_memory_freed_.notify_all();
  return s;
}

void SessionManager::End(std::unique_ptr<Session> s) {
  if (!s) return;
  const uint32_t id = s->info.id;
  StepTimes steps;  // for the developer's trace
  // The host logs off first, with the programs still there for its library.
  s->host.reset();
  steps.Mark("host");
  if (s->winlogon_desktop) {
    if (!EndSessionProcesses(machine_, id, -1))
      log_("session " + std::to_string(id) + " left processes that would not end");
  }
  if (s->logged_on) EndUserProcessesLeft(*s);
  // What its programs printed goes with them.
  RemoveSessionOutput(machine_, id);
  steps.Mark("programs");
  s->channels.reset();
  // Both desktops end at once: their grace is waited out once.
  std::thread user_desktop([&s] { s->user_desktop.reset(); });
  s->winlogon_desktop.reset();
  user_desktop.join();
  steps.Mark("desktops");
  std::string error;
  if (!table_.Remove(id, &error))
    log_("cannot remove session " + std::to_string(id) + ": " + error);
  steps.Mark("row");
  DebugLog("termsrv", "session " + std::to_string(id) + " ended: " + steps.text());
}

void SessionManager::EndUserProcessesLeft(const Session& s) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [other_id, other] : sessions_)
      if (other->logged_on && other->uid == s.uid) return;
  }
  // Only an emulated machine's account: its uid is the machine's alone.
  if (machine_.config().host || !machine_.config().ids.Contains(s.uid) || s.uid == geteuid())
    return;
  const size_t left = UserProcesses(s.uid).size();
  if (left == 0) return;
  const bool ended = EndUserProcesses(machine_, s.uid);
  log_("session " + std::to_string(s.info.id) + ": " + std::to_string(left) + " processes of " +
       s.info.user + " outlived the session" + (ended ? " and were ended" : " and would not end"));
}

bool SessionManager::LogOff(uint32_t id) {
  std::unique_ptr<Session> s = Take(id);
  if (!s) return false;
  if (s->logged_on) log_("session " + std::to_string(id) + " of " + s->info.user + " logged off");
  End(std::move(s));
  return true;
}

bool SessionManager::RequestLogOff(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  it->second->logoff_requested = true;
  return true;
}

bool SessionManager::Disconnect(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second->logged_on) return false;
  Session& s = *it->second;
  if (s.connection != nullptr) s.connection->RequestClose(CloseReason::kDisconnected);
  s.connection = nullptr;
  if (s.link) s.channels->Detach(s.link);
  s.link.reset();
  s.info.state = ConnectState::kDisconnected;
  Record(s);
  return true;
}

void SessionManager::LogOffEndedSessions() {
  std::vector<uint32_t> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, s] : sessions_) {
      if ((s->host_ended || s->logoff_requested) && !s->starting) ended.push_back(id);
    }
  }
  for (uint32_t id : ended) LogOff(id);
}

void SessionManager::LogOffAll() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, s] : sessions_) ids.push_back(id);
  }
  std::vector<std::unique_ptr<Session>> taken;
  for (uint32_t id : ids) {
    std::unique_ptr<Session> s = Take(id, CloseReason::kServerStop);
    if (!s) continue;
    if (s->logged_on) log_("session " + std::to_string(id) + " of " + s->info.user + " logged off");
    taken.push_back(std::move(s));
  }
  // Ended at the same time: each waits for its host and its processes, and a stop has a
  // deadline.
  std::vector<std::thread> ending;
  for (std::unique_ptr<Session>& s : taken)
    ending.emplace_back([this, s = std::move(s)]() mutable { End(std::move(s)); });
  for (std::thread& t : ending) t.join();
}

std::vector<SessionInfo> SessionManager::List() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SessionInfo> out;
  for (auto& [id, s] : sessions_) out.push_back(s->info);
  return out;
}

std::optional<uid_t> SessionManager::Owner(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->uid;
}

pid_t SessionManager::HostOf(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() || !it->second->host ? -1 : it->second->host->pid();
}

}  // namespace kavu::platform
