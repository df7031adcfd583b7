#include "platform/services/service_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace kavu::platform {

namespace {

// The control requests arrive as SIGTERM or SIGINT; the handler only passes them on through a
// pipe, so that children of the service start with the default handlers and an open mask.
int control_pipe[2] = {-1, -1};

void OnControlSignal(int) {
  int saved = errno;
  char request = 's';
  (void)!write(control_pipe[1], &request, 1);
  errno = saved;
}

void Complain(const std::string& name, const char* where) {
  std::fprintf(stderr, "%s: %s failed with an exception\n", name.c_str(), where);
}

}  // namespace

ServiceRunner::ServiceRunner(const Machine& machine, std::string service_name,
                             const ServiceDefinition& def)
    : machine_(machine), name_(std::move(service_name)), def_(def), file_(machine_, name_) {}

ServiceRunner::~ServiceRunner() = default;

void ServiceRunner::Report(uint32_t state, uint32_t check_point, uint32_t wait_hint) {
  ServiceStatus status;
  status.state = state;
  status.check_point = check_point;
  status.wait_hint = wait_hint;
  if (state != kServiceStopped) {
    status.pid = getpid();
    status.pid_start = own_start_;
  }
  ServiceStatusFile::Lock lock(file_);
  file_.Write(status);
}

int ServiceRunner::Run() {
  main_thread_ = std::this_thread::get_id();
  own_start_ = ProcessStartTime(getpid()).value_or(0);
  // Non-blocking, so that a burst of signals never blocks the handler.
  if (control_pipe[0] < 0 && pipe2(control_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("pipe");
    return 1;
  }
  char stale;
  while (read(control_pipe[0], &stale, 1) == 1) {
  }
  struct sigaction action {};
  action.sa_handler = OnControlSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction old_term {
  }, old_int{};
  sigaction(SIGTERM, &action, &old_term);
  sigaction(SIGINT, &action, &old_int);
  // A write to a closed pipe or socket fails with EPIPE instead of ending the service (the
  // programs it starts get the default back when they start).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  {
    std::lock_guard lock(mutex_);
    Report(kServiceStartPending, 1, def_.wait_hint_ms);
  }
  std::thread control([this] { ControlThread(); });
  std::thread service([this] { ServiceThread(); });
  MainLoop();
  service.join();
  char quit = 'q';
  (void)!write(control_pipe[1], &quit, 1);
  control.join();
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  bool ok;
  {
    std::lock_guard lock(mutex_);
    ok = started_ok_;
    Report(kServiceStopped, 0, 0);
  }
  return ok ? 0 : 1;
}

void ServiceRunner::ControlThread() {
  while (true) {
    pollfd p{control_pipe[0], POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char request = 0;
    ssize_t n = read(control_pipe[0], &request, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0 || request == 'q') return;
    RequestStop();
  }
}

void ServiceRunner::ServiceThread() {
  bool ok = true;
  try {
    if (def_.on_start) ok = def_.on_start();
  } catch (...) {
    Complain(name_, "the start handler");
    ok = false;
  }
  bool stopping;
  {
    std::lock_guard lock(mutex_);
    started_ok_ = ok;
    stopping = stop_requested_;
    if (ok && !stopping) Report(kServiceRunning, 0, 0);
  }
  if (ok) {
    try {
      if (stopping) {
      } else if (def_.on_execute) {
        def_.on_execute(*this);
      } else {
        while (!WaitForStop(std::chrono::hours(1))) {
        }
      }
    } catch (...) {
      Complain(name_, "the execute handler");
    }
    RequestStop();
    DisableMainThreadTimer();
    try {
      if (def_.on_stop) def_.on_stop();
    } catch (...) {
      Complain(name_, "the stop handler");
    }
  }
  std::lock_guard lock(mutex_);
  service_done_ = true;
  changed_.notify_all();
}

void ServiceRunner::MainLoop() {
  std::unique_lock lock(mutex_);
  while (!service_done_) {
    // A stop request ends the ticks at once: the service thread may take a while to disable
    // the timer, and a tick that asked for the stop must not be followed by more.
    if (!tick_ || stop_requested_) {
      changed_.wait(lock);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now < next_tick_) {
      changed_.wait_until(lock, next_tick_);
      continue;
    }
    std::function<void()> tick = tick_;
    uint64_t generation = timer_generation_;
    tick_running_ = true;
    lock.unlock();
    try {
      tick();
    } catch (...) {
      Complain(name_, "a timer tick");
    }
    lock.lock();
    tick_running_ = false;
    // The timer is off while its handler runs: the next tick is an interval after this one ends.
    if (generation == timer_generation_) next_tick_ = std::chrono::steady_clock::now() + interval_;
    changed_.notify_all();
  }
}

bool ServiceRunner::StopRequested() const {
  std::lock_guard lock(mutex_);
  return stop_requested_;
}

bool ServiceRunner::WaitForStop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return stop_requested_; });
}

void ServiceRunner::RequestStop() {
  std::lock_guard lock(mutex_);
  if (stop_requested_) return;
  stop_requested_ = true;
  Report(kServiceStopPending, 1, def_.wait_hint_ms);
  changed_.notify_all();
}

void ServiceRunner::EnableMainThreadTimer(std::chrono::milliseconds interval,
                                          std::function<void()> tick) {
  std::lock_guard lock(mutex_);
  tick_ = std::move(tick);
  interval_ = interval < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : interval;
  next_tick_ = std::chrono::steady_clock::now() + interval_;
  ++timer_generation_;
  changed_.notify_all();
}

void ServiceRunner::DisableMainThreadTimer() {
  std::unique_lock lock(mutex_);
  tick_ = nullptr;
  ++timer_generation_;
  changed_.notify_all();
  if (std::this_thread::get_id() != main_thread_) {
    changed_.wait(lock, [this] { return !tick_running_; });
  }
}

}  // namespace kavu::platform
