#include "platform/termsrv/session_manager.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/base/text.h"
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

uint32_t SessionManager::Open(const ClientInfo& client) {
  auto s = std::make_unique<Session>();
  s->size = ClampDesktopSize(client.desktop_width, client.desktop_height);
  s->info.state = ConnectState::kConnected;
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

std::optional<uint32_t> SessionManager::LogOn(uint32_t id, ClientInfo& client,
                                              LogonFailure* failure) {
  *failure = LogonFailure::kNone;
  bool ok = logon_.LogOn(client.user, client.domain, std::move(client.password));
  client.WipePassword();
  if (!ok) {
    *failure = LogonFailure::kCredentials;
    End(Take(id));
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    *failure = LogonFailure::kNoSession;
    return std::nullopt;
  }
  for (auto& [other_id, other] : sessions_) {
    if (other_id == id || !other->logged_on || other->connection != nullptr ||
        other->info.state != ConnectState::kDisconnected ||
        !EqualsNoCase(other->info.user, client.user) ||
        !EqualsNoCase(other->info.domain, client.domain))
      continue;
    // The user's disconnected session takes the connection; the new one was only a logon.
    other->info.client_name = client.client_name;
    other->info.client_address = client.client_address;
    other->info.state = ConnectState::kConnected;
    Record(*other);
    uint32_t reattached = other_id;
    std::unique_ptr<Session> fresh = std::move(it->second);
    sessions_.erase(it);
    lock.unlock();
    End(std::move(fresh));
    return reattached;
  }
  Session& s = *it->second;
  std::string error;
  const std::string& line =
      s.info.initial_program.empty() ? config_.default_shell : s.info.initial_program;
  std::optional<std::vector<std::string>> argv = ResolveCommandLine(machine_, line, &error);
  if (!argv) {
    *failure = LogonFailure::kNoProgram;
    std::unique_ptr<Session> gone = std::move(it->second);
    sessions_.erase(it);
    lock.unlock();
    End(std::move(gone));
    return std::nullopt;
  }
  s.argv = std::move(*argv);
  s.working_directory = SessionWorkingDirectory(machine_, s.info.user, s.info.working_directory);
  s.logged_on = true;
  return id;
}

std::optional<DesktopSize> SessionManager::Size(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->size;
}

std::optional<AttachedSession> SessionManager::Attach(uint32_t id, SessionConnection* connection,
                                                      std::shared_ptr<ChannelLink> link,
                                                      std::string* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second->logged_on || it->second->starting) {
    *error = "session " + std::to_string(id) + " cannot take a connection";
    return std::nullopt;
  }
  Session* s = it->second.get();
  if (!s->desktop) {
    s->starting = true;
    SessionLaunch launch;
    launch.session_id = id;
    launch.user = s->info.user;
    launch.domain = s->info.domain;
    launch.argv = s->argv;
    launch.working_directory = s->working_directory;
    DesktopSize size = s->size;
    lock.unlock();

    std::unique_ptr<SessionDesktop> desktop = desktops_(size, error);
    std::shared_ptr<SessionChannels> channels;
    if (desktop) channels = SessionChannels::Start(ChannelSocketPath(machine_, id), log_, error);
    if (channels) channels->Attach(link);
    pid_t program = -1;
    if (desktop && channels) {
      launch.display = desktop->name();
      program = logon_.StartProgram(launch, error);
    }
    lock.lock();
    it = sessions_.find(id);
    if (it == sessions_.end()) {
      // Logged off while starting.
      lock.unlock();
      if (program > 0) EndSessionProcesses(machine_, id, program);
      *error = "session " + std::to_string(id) + " was logged off";
      return std::nullopt;
    }
    s = it->second.get();
    s->starting = false;
    s->desktop = std::move(desktop);
    s->channels = std::move(channels);
    s->program = program;
    if (program > 0) {
      s->program_fd = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
      s->program_ended = s->program_fd < 0;
    }
    if (!s->desktop || program < 0) {
      std::unique_ptr<Session> gone = std::move(it->second);
      sessions_.erase(it);
      lock.unlock();
      End(std::move(gone));
      return std::nullopt;
    }
  }
  s->connection = connection;
  s->channels->Attach(std::move(link));
  s->info.state = ConnectState::kActive;
  Record(*s);
  return AttachedSession{s->desktop->name(), s->channels};
}

void SessionManager::Detach(uint32_t id, SessionConnection* connection) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Session& s = *it->second;
  if (s.logged_on && s.desktop && !s.starting) {
    if (s.connection != connection) return;
    s.connection = nullptr;
    s.info.state = ConnectState::kDisconnected;
    Record(s);
    return;
  }
  if (s.starting || (s.connection != nullptr && s.connection != connection)) return;
  std::unique_ptr<Session> gone = std::move(it->second);
  sessions_.erase(it);
  lock.unlock();
  End(std::move(gone));
}

std::unique_ptr<SessionManager::Session> SessionManager::Take(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  if (it->second->connection != nullptr) it->second->connection->RequestClose(true);
  std::unique_ptr<Session> s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

void SessionManager::End(std::unique_ptr<Session> s) {
  if (!s) return;
  const uint32_t id = s->info.id;
  if (s->desktop || s->program > 0) {
    if (!EndSessionProcesses(machine_, id, s->program))
      log_("session " + std::to_string(id) + " left processes that would not end");
  }
  if (s->program_fd >= 0) close(s->program_fd);
  s->channels.reset();
  s->desktop.reset();
  std::string error;
  if (!table_.Remove(id, &error))
    log_("cannot remove session " + std::to_string(id) + ": " + error);
}

bool SessionManager::LogOff(uint32_t id) {
  std::unique_ptr<Session> s = Take(id);
  if (!s) return false;
  log_("session " + std::to_string(id) + " of " + s->info.user + " logged off");
  End(std::move(s));
  return true;
}

bool SessionManager::Disconnect(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second->logged_on || !it->second->desktop) return false;
  Session& s = *it->second;
  if (s.connection != nullptr) s.connection->RequestClose(false);
  s.connection = nullptr;
  s.info.state = ConnectState::kDisconnected;
  Record(s);
  return true;
}

void SessionManager::LogOffEndedSessions() {
  std::vector<uint32_t> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, s] : sessions_) {
      if (s->program_fd >= 0) {
        pollfd p{s->program_fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) s->program_ended = true;
      }
      if (s->program_ended) ended.push_back(id);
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
  for (uint32_t id : ids) LogOff(id);
}

std::vector<SessionInfo> SessionManager::List() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SessionInfo> out;
  for (auto& [id, s] : sessions_) out.push_back(s->info);
  return out;
}

pid_t SessionManager::ProgramOf(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? -1 : it->second->program;
}

}  // namespace kavu::platform
