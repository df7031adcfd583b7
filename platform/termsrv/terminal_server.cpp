#include "platform/termsrv/terminal_server.h"

namespace kavu::platform {

namespace {

constexpr std::chrono::milliseconds kAcceptTick{250};

}  // namespace

TerminalServer::TerminalServer(const Machine& machine, TermsrvConfig config, SessionLogon& logon,
                               DesktopStarter desktops, Log log)
    : machine_(machine),
      config_(config),
      log_(std::move(log)),
      sessions_(machine, logon, std::move(desktops), config, log_) {
  shared_.sessions = &sessions_;
  shared_.logon_timeout = config_.logon_timeout;
  shared_.log = log_;
  shared_.logging_on = &logging_on_;
}

TerminalServer::~TerminalServer() { Stop(); }

bool TerminalServer::Start(const std::string& address, std::string* error) {
  InitializeRdpServerLibrary();
  if (!EnsureServerCertificate(machine_, &shared_.certificate, error)) return false;
  listener_ = TcpListener::Bind(address, config_.port, 64, error);
  if (!listener_) return false;
  control_ = ControlServer::Start(machine_, sessions_, error);
  if (!control_) return false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TerminalServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (listener_) listener_->Shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  // Every session is logged off, and its client told so, while the connections still run.
  sessions_.LogOffAll();
  {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    for (Worker& w : workers_) w.connection->RequestClose(true);
  }
  JoinFinished(true);
  control_.reset();
  sessions_.LogOffAll();
}

void TerminalServer::AcceptLoop() {
  while (!stopping_) {
    std::optional<TcpStream> stream = listener_->Accept(kAcceptTick);
    JoinFinished(false);
    sessions_.LogOffEndedSessions();
    if (!stream) continue;
    if (logging_on_ >= config_.max_connections) {
      log_("connection from " + stream->PeerAddress() + " refused: " +
           std::to_string(config_.max_connections) + " connections are logging on already");
      continue;
    }
    ++logging_on_;
    std::lock_guard<std::mutex> lock(workers_mutex_);
    Worker& w = workers_.emplace_back();
    w.connection = std::make_unique<RdpConnection>(shared_, std::move(*stream));
    RdpConnection* c = w.connection.get();
    w.thread = std::thread([c] { c->Run(); });
  }
}

void TerminalServer::JoinFinished(bool all) {
  std::list<Worker> done;
  {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->connection->finished()) {
        done.splice(done.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (Worker& w : done) {
    if (w.thread.joinable()) w.thread.join();
  }
}

}  // namespace kavu::platform
