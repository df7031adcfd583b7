#include "platform/termsrv/control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sessions/seqpacket.h"
#include "platform/sessions/session_identity.h"

namespace kavu::platform {

namespace {

constexpr int kRequestLimitMs = 5000;

std::string Status(ControlStatus status) { return EncodeControlReply({status, {}}); }

// The console: session 0, always there, with no client.
SessionInfo Console() {
  SessionInfo console;
  console.id = 0;
  console.state = ConnectState::kConnected;
  return console;
}

}  // namespace

std::unique_ptr<ControlServer> ControlServer::Start(const Machine& machine,
                                                    SessionManager& sessions, std::string* error) {
  // Everyone may ask: each request is weighed by the asker's uid.
  int fd = ListenSeqPacket(ControlSocketPath(machine), 0666, error);
  if (fd < 0) return nullptr;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<ControlServer>(new ControlServer(machine, sessions, fd, wake));
}

ControlServer::ControlServer(const Machine& machine, SessionManager& sessions, int listener,
                             int wake)
    : machine_(machine), sessions_(sessions), listener_(listener), wake_(wake) {
  thread_ = std::thread([this] { Loop(); });
}

ControlServer::~ControlServer() {
  uint64_t one = 1;
  ssize_t n = write(wake_, &one, sizeof one);
  (void)n;
  thread_.join();
  close(listener_);
  close(wake_);
  unlink(ControlSocketPath(machine_).c_str());
}

void ControlServer::Loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    close(fd);
  }
}

void ControlServer::Serve(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kRequestLimitMs) <= 0) return;
  // A logon report carries two names; anything longer is cut and then refused.
  char buffer[1024];
  ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n <= 0) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
  std::optional<ControlRequest> request =
      DecodeControlRequest(std::string_view(buffer, static_cast<size_t>(n)));
  std::string reply =
      request ? Answer(*request, cred.uid, cred.pid) : Status(ControlStatus::kBadRequest);
  send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

std::string ControlServer::Answer(const ControlRequest& request, uid_t peer_uid, pid_t peer_pid) {
  std::vector<SessionInfo> all = sessions_.List();
  all.insert(all.begin(), Console());
  if (request.type == ControlRequestType::kEnumerate) {
    std::vector<EnumeratedSession> listed;
    for (const SessionInfo& s : all)
      listed.push_back({s.id, static_cast<uint32_t>(s.state), WinStationName(s.id)});
    return EncodeControlReply({ControlStatus::kOk, EncodeEnumerateReply(listed)});
  }
  const SessionInfo* target = nullptr;
  for (const SessionInfo& s : all) {
    if (s.id == request.session) target = &s;
  }
  if (target == nullptr) return Status(ControlStatus::kNoSession);
  // A user reaches the sessions that are theirs, and everyone the console's facts; anything
  // else is for the machine's administrator.
  const bool own = request.session != 0 && sessions_.Owner(request.session) == peer_uid;
  const bool console_query = request.session == 0 && request.type == ControlRequestType::kQuery;
  if (!own && !console_query && !IsMachineAdministrator(machine_, peer_uid))
    return Status(ControlStatus::kAccessDenied);
  if (request.type == ControlRequestType::kQuery) {
    std::optional<std::string> value =
        SessionInformation(*target, static_cast<WtsInfoClass>(request.info_class));
    return value ? EncodeControlReply({ControlStatus::kOk, *value})
                 : Status(ControlStatus::kNotSupported);
  }
  if (request.session == 0) return Status(ControlStatus::kNotSupported);
  if (request.type == ControlRequestType::kLogon) {
    // Only the session's own Winlogon reports its logons.
    if (peer_pid <= 0 || peer_pid != sessions_.HostOf(request.session))
      return Status(ControlStatus::kAccessDenied);
    LogonOutcome outcome = sessions_.ReportLogon(request.session, request.user, request.domain);
    const SessionLogonOutcome kind =
        outcome.kind == LogonOutcome::Kind::kStay    ? SessionLogonOutcome::kStay
        : outcome.kind == LogonOutcome::Kind::kMoved ? SessionLogonOutcome::kMoved
                                                     : SessionLogonOutcome::kEnded;
    return EncodeControlReply(
        {ControlStatus::kOk, EncodeLogonReply({kind, outcome.default_display})});
  }
  bool ok = false;
  if (request.type == ControlRequestType::kDisconnect) {
    ok = sessions_.Disconnect(request.session);
  } else if (request.wait) {
    ok = sessions_.LogOff(request.session);
  } else {
    // The caller may be a program of the session itself: it hears the answer before its
    // session ends.
    ok = sessions_.RequestLogOff(request.session);
  }
  return Status(ok ? ControlStatus::kOk : ControlStatus::kNoSession);
}

}  // namespace kavu::platform
