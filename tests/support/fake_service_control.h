#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/services/service_control.h"

namespace kavu::testing {

// A service control manager that answers from a script, so that a test can make a service
// lag, stall or fail on cue. `on_query` answers the n-th query (n from 0); unset, every
// service reads as not installed.
class FakeServiceControl final : public platform::ServiceControl {
 public:
  std::function<platform::ScResult(int n, platform::ServiceStatus* out)> on_query;
  platform::ScResult start_result = platform::ScResult::kOk;
  platform::ScResult stop_result = platform::ScResult::kOk;
  int queries = 0;
  int starts = 0;
  int stops = 0;
  std::vector<std::string> names;  // the service named by each call

  platform::ScResult Query(std::string_view name, platform::ServiceStatus* out) override {
    names.emplace_back(name);
    int n = queries++;
    return on_query ? on_query(n, out) : platform::ScResult::kDoesNotExist;
  }
  platform::ScResult Start(std::string_view name) override {
    names.emplace_back(name);
    ++starts;
    return start_result;
  }
  platform::ScResult Stop(std::string_view name) override {
    names.emplace_back(name);
    ++stops;
    return stop_result;
  }
};

// Hands out the same fake each time a manager is opened (the clients open one per call).
class FakeServiceControlHandle final : public platform::ServiceControl {
 public:
  explicit FakeServiceControlHandle(FakeServiceControl& fake) : fake_(fake) {}
  platform::ScResult Query(std::string_view name, platform::ServiceStatus* out) override {
    return fake_.Query(name, out);
  }
  platform::ScResult Start(std::string_view name) override { return fake_.Start(name); }
  platform::ScResult Stop(std::string_view name) override { return fake_.Stop(name); }

 private:
  FakeServiceControl& fake_;
};

}  // namespace kavu::testing
