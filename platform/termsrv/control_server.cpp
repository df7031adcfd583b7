#include "platform/termsrv/control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sessions/seqpacket.h"
#include "platform/sessions/session_identity.h"

namespace kavu::platform {

namespace {

// From the connect to the request: a caller that sends nothing by then is dropped.
constexpr auto kRequestLimit = std::chrono::milliseconds(2000);
// A logon report carries two names; anything longer is cut and then refused.
constexpr size_t kLargestRequest = 1024;
// What one uid, and all callers together, hold at once: connections whose request has not
// come, and requests being answered. The machine's own uid is bounded by the totals only: its
// Winlogon hosts ask at every logon.
constexpr size_t kWaitingPerUid = 4;
constexpr size_t kWaitingTotal = 128;
constexpr size_t kAnsweringPerUid = 4;
constexpr size_t kAnsweringTotal = 32;

std::string Status(ControlStatus status) { return EncodeControlReply({status, {}}); }

// The console: session 0, always there, with no client.
SessionInfo Console() {
  SessionInfo console;
  console.id = 0;
  console.state = ConnectState::kConnected;
  return console;
}

bool Shared(uid_t uid) { return uid != 0; }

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
  ReapAnswering(true);
  for (const Waiting& w : waiting_) close(w.fd);
  close(listener_);
  close(wake_);
  unlink(ControlSocketPath(machine_).c_str());
}

size_t ControlServer::WaitingOf(uid_t uid) const {
  return static_cast<size_t>(std::count_if(waiting_.begin(), waiting_.end(),
                                           [&](const Waiting& w) { return w.uid == uid; }));
}

void ControlServer::Loop() {
  std::vector<pollfd> fds;
  for (;;) {
    ReapAnswering(false);
    const auto now = std::chrono::steady_clock::now();
    // Callers past their deadline go first: their places are free for the next ones.
    std::erase_if(waiting_, [&](const Waiting& w) {
      if (now < w.deadline) return false;
      close(w.fd);
      return true;
    });
    auto next = now + std::chrono::seconds(1);
    fds.assign({{listener_, POLLIN, 0}, {wake_, POLLIN, 0}});
    for (const Waiting& w : waiting_) {
      fds.push_back({w.fd, POLLIN, 0});
      next = std::min(next, w.deadline);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    // Requests first, then newcomers: the waiting list changes only after its descriptors'
    // answers are read.
    std::vector<Waiting> still;
    for (size_t i = 0; i < waiting_.size(); ++i) {
      const short revents = fds[i + 2].revents;
      if (revents == 0) {
        still.push_back(waiting_[i]);
        continue;
      }
      if ((revents & POLLIN) == 0 || !Dispatch(waiting_[i])) close(waiting_[i].fd);
    }
    waiting_ = std::move(still);
    if ((fds[0].revents & POLLIN) != 0) AcceptAll();
  }
}

void ControlServer::AcceptAll() {
  for (;;) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    // A caller over its uid's share, or past everyone's, is turned away at once.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        waiting_.size() >= kWaitingTotal ||
        (Shared(cred.uid) && WaitingOf(cred.uid) >= kWaitingPerUid)) {
      close(fd);
      continue;
    }
    waiting_.push_back({fd, cred.uid, cred.pid, std::chrono::steady_clock::now() + kRequestLimit});
  }
}

bool ControlServer::Dispatch(const Waiting& w) {
  std::string datagram;
  if (!ReceiveDatagram(w.fd, &datagram, kLargestRequest)) return false;
  std::optional<ControlRequest> request = DecodeControlRequest(datagram);
  auto reply = [fd = w.fd](const std::string& text) {
    // The reply is far smaller than the socket's buffer: a send that would wait is dropped.
    send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
  };
  if (!request) {
    reply(Status(ControlStatus::kBadRequest));
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto mine = answering_.find(w.uid);
    if (answering_total_ >= kAnsweringTotal ||
        (Shared(w.uid) && mine != answering_.end() && mine->second >= kAnsweringPerUid)) {
      reply(Status(ControlStatus::kBusy));
      return true;
    }
    ++answering_total_;
    ++answering_[w.uid];
  }
  // An answer may wait on a session's end: it has a thread of its own.
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([this, w, request = *request, done, reply] {
                        reply(Answer(request, w.uid, w.pid));
                        {
                          std::lock_guard<std::mutex> lock(mutex_);
                          --answering_total_;
                          if (--answering_[w.uid] == 0) answering_.erase(w.uid);
                        }
                        *done = true;
                      }),
                      done});
  return true;
}

void ControlServer::ReapAnswering(bool all) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (all || *it->done) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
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
