#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/services/service_program.h"
#include "platform/services/service_status.h"

namespace kavu::platform {

// Runs one service inside the process the manager started: the service thread with the
// handlers, a control thread that turns SIGTERM and SIGINT into the stop request, and the
// main-thread timer loop on the calling thread. One per process.
class ServiceRunner final : public ServiceContext {
 public:
  ServiceRunner(const Machine& machine, std::string service_name, const ServiceDefinition& def);
  ~ServiceRunner() override;

  // Runs the service to its end on the calling thread (which becomes its main thread); the
  // program's exit code.
  int Run();

  const Machine& machine() const override { return machine_; }
  bool StopRequested() const override;
  bool WaitForStop(std::chrono::milliseconds limit) override;
  void RequestStop() override;
  void EnableMainThreadTimer(std::chrono::milliseconds interval,
                             std::function<void()> tick) override;
  void DisableMainThreadTimer() override;

 private:
  void ServiceThread();
  void ControlThread();
  void MainLoop();
  void Report(uint32_t state, uint32_t check_point, uint32_t wait_hint);

  Machine machine_;
  std::string name_;
  const ServiceDefinition& def_;
  ServiceStatusFile file_;
  uint64_t own_start_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_requested_ = false;
  bool service_done_ = false;
  bool started_ok_ = false;

  std::function<void()> tick_;
  std::chrono::milliseconds interval_{0};
  std::chrono::steady_clock::time_point next_tick_;
  uint64_t timer_generation_ = 0;
  bool tick_running_ = false;
  std::thread::id main_thread_;
};

}  // namespace kavu::platform
