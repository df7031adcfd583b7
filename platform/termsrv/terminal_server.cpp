#include "platform/termsrv/terminal_server.h"

#include <malloc.h>

#include "platform/base/debug_log.h"

namespace kavu::platform {

namespace {

constexpr std::chrono::milliseconds kAcceptTick{250};
// What a stop gives the connections to end by themselves, telling their clients why.
constexpr std::chrono::milliseconds kCloseGrace{2000};

LogonLimits LimitsOf(const TermsrvConfig& config) {
  LogonLimits limits;
  limits.slots = config.max_connections;
  limits.per_address = config.max_connections_per_address;
  limits.request = config.request_timeout;
  limits.handshake = config.handshake_timeout;
  limits.client_info = config.client_info_timeout;
  limits.logon = config.logon_timeout;
  return limits;
}

}  // namespace

TerminalServer::TerminalServer(const Machine& machine, TermsrvConfig config, SessionLogon& logon,
                               DesktopStarter desktops, Log log)
    : machine_(machine),
      config_(config),
      log_(std::move(log)),
      sessions_(machine, logon, std::move(desktops), config, log_),
      watchdog_(LimitsOf(config_), log_) {
  shared_.sessions = &sessions_;
  shared_.logon_timeout = config_.logon_timeout;
  shared_.request_timeout = config_.request_timeout;
  shared_.log = log_;
  shared_.watchdog = &watchdog_;
}

TerminalServer::~TerminalServer() { Stop(); }

bool TerminalServer::Start(const std::string& address, std::string* error) {
  InitializeRdpServerLibrary(log_);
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
  StepTimes steps;  // for the developer's trace
  if (listener_) listener_->Shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  steps.Mark("listener");
  // Every session is logged off, and its client told so, while the connections still run.
  sessions_.LogOffAll();
  steps.Mark("sessions");
  {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    for (Worker& w : workers_) w.connection->RequestClose(CloseReason::kServerStop);
  }
  // A connection may be stuck in the library (a handshake that never ends): past the grace its
  // socket is shut down, which ends any wait on it.
  const auto end = std::chrono::steady_clock::now() + kCloseGrace;
  auto all_finished = [this] {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    for (const Worker& w : workers_) {
      if (!w.connection->finished()) return false;
    }
    return true;
  };
  while (!all_finished() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  steps.Mark("connections");
  watchdog_.CutAll();
  JoinFinished(true);
  steps.Mark("joined");
  control_.reset();
  sessions_.LogOffAll();
  steps.Mark("rest");
  DebugLog("termsrv", "stop: " + steps.text());
}

void TerminalServer::AcceptLoop() {
  while (!stopping_) {
    std::optional<TcpStream> stream = listener_->Accept(kAcceptTick);
    JoinFinished(false);
    sessions_.LogOffEndedSessions();
    if (!stream) continue;
    const uint64_t slot = watchdog_.Admit(stream->fd(), stream->PeerAddress());
    if (slot == 0) continue;
    std::lock_guard<std::mutex> lock(workers_mutex_);
    Worker& w = workers_.emplace_back();
    w.connection = std::make_unique<RdpConnection>(shared_, std::move(*stream), slot);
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
  if (!done.empty()) {
    done.clear();
    trim_due_ = true;
  }
  // What the connections freed inside the arenas goes back to the system, at most once a tick,
  // and a tick after the last of a flood's connections has gone too.
  const auto now = std::chrono::steady_clock::now();
  if (trim_due_ && now - last_trim_ >= kAcceptTick) {
    last_trim_ = now;
    trim_due_ = false;
    malloc_trim(0);
  }
}

}  // namespace kavu::platform
