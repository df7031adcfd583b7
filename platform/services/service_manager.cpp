/*
 * Implements the service control manager on top of the machine's registry and one status file per
 * service. A service's record is a registry key under kServicesKey, and the key counts as a
 * service only once it holds ImagePath, which Install writes last. Runtime state goes through
 * ServiceStatusFile; its Lock is held across the check-then-write steps of Remove, Start and Stop.
 * Start first starts each dependency in turn and waits for it to run. It then spawns the program
 * with SpawnDetached and records start-pending with the pid. Stop records stop-pending and sends
 * SIGTERM.
 */
#include "platform/services/service_manager.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/base/debug_log.h"
#include "platform/base/text.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/detached_process.h"
#include "platform/services/service_program.h"

namespace kavu::platform {

namespace {

constexpr std::string_view kLog = "services";

// Example: "Spooler" becomes kServicesKey followed by "\Spooler".
std::string RecordKey(std::string_view name) {
  return std::string(kServicesKey) + "\\" + std::string(name);
}

// Stop refuses with kCannotAcceptControl while any of these four states holds.
bool IsPending(uint32_t state) {
  return state == kServiceStartPending || state == kServiceStopPending ||
         state == kServiceContinuePending || state == kServicePausePending;
}

}  // namespace

// Examples: "a/b" and a name holding a tab (9) are rejected, and so is one of 257 characters;
// bytes of 128 and up pass because of the unsigned cast.
bool IsValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 32 || c == '\\' || c == '/') return false;
  }
  return true;
}

// The default registry is the SQLite one of the same machine.
ServiceManager::ServiceManager(const Machine& machine, Clock& clock)
    : ServiceManager(machine, std::make_unique<SqliteRegistry>(machine), clock) {}

ServiceManager::ServiceManager(const Machine& machine, std::unique_ptr<Registry> registry,
                               Clock& clock)
    : machine_(machine), registry_(std::move(registry)), clock_(clock) {}

ServiceManager::~ServiceManager() = default;

std::vector<std::string> ServiceManager::List() {
  std::vector<std::string> keys;
  registry_->EnumKeys(Hive::kLocalMachine, kServicesKey, &keys);
  std::vector<std::string> names;
  for (const std::string& key : keys) {
    // Only the result code matters here; a subkey without ImagePath, such as one left
    // half-written, is not listed.
    if (registry_->QueryValue(Hive::kLocalMachine, RecordKey(key), "ImagePath", nullptr) ==
        kErrorSuccess) {
      names.push_back(key);
    }
  }
  // Compares upper-cased copies, so {"beta", "Alpha"} sorts as "Alpha", "beta".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return ToUpperAscii(a) < ToUpperAscii(b);
  });
  return names;
}

std::optional<ServiceConfig> ServiceManager::Config(std::string_view name) {
  // Invalid names return nullopt before the registry is touched.
  if (!IsValidServiceName(name)) return std::nullopt;
  std::string key = RecordKey(name);
  std::optional<std::string> image =
      ReadRegString(*registry_, Hive::kLocalMachine, key, "ImagePath");
  if (!image) return std::nullopt;
  ServiceConfig config;
  config.name = std::string(name);
  std::vector<std::string> keys;
  registry_->EnumKeys(Hive::kLocalMachine, kServicesKey, &keys);
  // Replaces the given spelling with the spelling of the installed key that matches it without
  // case.
  for (const std::string& k : keys) {
    if (EqualsNoCase(k, name)) config.name = k;
  }
  config.image_path = *image;
  config.display_name =
      ReadRegString(*registry_, Hive::kLocalMachine, key, "DisplayName").value_or(config.name);
  config.start_type =
      ReadRegDword(*registry_, Hive::kLocalMachine, key, "Start").value_or(kServiceDemandStart);
  RegValue depends;
  if (registry_->QueryValue(Hive::kLocalMachine, key, "DependOnService", &depends) ==
      kErrorSuccess) {
    // A DependOnService value that is not a multi-string gives an empty list.
    config.dependencies = depends.AsMultiSz().value_or(std::vector<std::string>{});
  }
  return config;
}

ScResult ServiceManager::Install(const ServiceConfig& config) {
  // The administrator check comes first, so a non-administrator gets kAccessDenied even for an
  // invalid name.
  if (!machine_.IsAdministrator()) return ScResult::kAccessDenied;
  if (!IsValidServiceName(config.name)) return ScResult::kInvalidName;
  for (const std::string& d : config.dependencies) {
    if (!IsValidServiceName(d)) return ScResult::kInvalidName;
  }
  // The image path must be absolute: "bin/x" gives kInvalidParameter and "/bin/x" passes.
  if (config.image_path.empty() || config.image_path[0] != '/') {
    return ScResult::kInvalidParameter;
  }
  // Only 2 to 4 (automatic, demand, disabled) are accepted.
  if (config.start_type < kServiceAutoStart || config.start_type > kServiceDisabled) {
    return ScResult::kInvalidParameter;
  }
  // Any key that opens counts as taken, even one without ImagePath.
  if (registry_->OpenKey(Hive::kLocalMachine, RecordKey(config.name)) == kErrorSuccess) {
    return ScResult::kExists;
  }
  std::string key = RecordKey(config.name);
  const std::string display = config.display_name.empty() ? config.name : config.display_name;
  // Stored with the expandable-string type but the plain-string payload.
  RegValue image{RegType::kExpandSz, RegValue::Sz(config.image_path).data};
  // The && chain stops at the first write that fails.
  bool ok = registry_->CreateKey(Hive::kLocalMachine, key) == kErrorSuccess &&
            registry_->SetValue(Hive::kLocalMachine, key, "Type", RegValue::Dword(0x10)) ==
                kErrorSuccess &&
            registry_->SetValue(Hive::kLocalMachine, key, "Start",
                                RegValue::Dword(config.start_type)) == kErrorSuccess &&
            registry_->SetValue(Hive::kLocalMachine, key, "ErrorControl", RegValue::Dword(1)) ==
                kErrorSuccess &&
            registry_->SetValue(Hive::kLocalMachine, key, "DisplayName", RegValue::Sz(display)) ==
                kErrorSuccess &&
            registry_->SetValue(Hive::kLocalMachine, key, "ObjectName",
                                RegValue::Sz("LocalSystem")) == kErrorSuccess;
  if (ok && !config.dependencies.empty()) {
    ok = registry_->SetValue(Hive::kLocalMachine, key, "DependOnService",
                             RegValue::MultiSz(config.dependencies)) == kErrorSuccess;
  }
  // ImagePath last: a record without it is no service, so a half-written one never counts.
  ok = ok && registry_->SetValue(Hive::kLocalMachine, key, "ImagePath", image) == kErrorSuccess;
  if (!ok) {
    // Deletes the whole key after any failed write, so a retry does not run into kExists.
    registry_->DeleteTree(Hive::kLocalMachine, key);
    return ScResult::kFailed;
  }
  // Clears a status file left behind by an earlier service of the same name.
  ServiceStatusFile(machine_, config.name).Remove();
  DebugLog(kLog, "installed " + config.name + " as " + config.image_path);
  return ScResult::kOk;
}

ScResult ServiceManager::Remove(std::string_view name) {
  if (!machine_.IsAdministrator()) return ScResult::kAccessDenied;
  // Config yields the installed spelling, which the status file and the registry key are then
  // looked up by.
  std::optional<ServiceConfig> config = Config(name);
  if (!config) return ScResult::kDoesNotExist;
  ServiceStatusFile file(machine_, config->name);
  // The lock is held from the stopped check until both the record and the status file are gone.
  ServiceStatusFile::Lock lock(file);
  if (file.Read().state != kServiceStopped) return ScResult::kNotStopped;
  if (registry_->DeleteTree(Hive::kLocalMachine, RecordKey(config->name)) != kErrorSuccess) {
    return ScResult::kFailed;
  }
  file.Remove();
  DebugLog(kLog, "removed " + config->name);
  return ScResult::kOk;
}

ScResult ServiceManager::Query(std::string_view name, ServiceStatus* out) {
  std::optional<ServiceConfig> config = Config(name);
  if (!config) return ScResult::kDoesNotExist;
  *out = ServiceStatusFile(machine_, config->name).Read();
  return ScResult::kOk;
}

ScResult ServiceManager::Start(std::string_view name) {
  if (!machine_.IsAdministrator()) return ScResult::kAccessDenied;
  // Holds the upper-cased names of the services on the current chain of dependencies, to detect
  // cycles.
  std::set<std::string> visiting;
  return StartWithDependencies(name, visiting);
}

ScResult ServiceManager::StartWithDependencies(std::string_view name,
                                               std::set<std::string>& visiting) {
  std::optional<ServiceConfig> config = Config(name);
  if (!config) return ScResult::kDoesNotExist;
  if (config->start_type == kServiceDisabled) return ScResult::kDisabled;
  ServiceStatusFile file(machine_, config->name);
  // Any state other than stopped, pending ones included, counts as already running. This early
  // read is taken without the lock; the check is repeated under the lock before spawning.
  if (file.Read().state != kServiceStopped) return ScResult::kAlreadyRunning;

  // Example: if A depends on B and B depends on A, starting A inserts A, the recursion into B
  // finds A in the set, and both calls return kDependencyFailed.
  visiting.insert(ToUpperAscii(config->name));
  for (const std::string& dep : config->dependencies) {
    // This also catches a service that lists itself as a dependency.
    if (visiting.count(ToUpperAscii(dep)) != 0) return ScResult::kDependencyFailed;
    ServiceStatus status;
    if (Query(dep, &status) != ScResult::kOk) return ScResult::kDependencyFailed;
    // A running dependency is skipped, a stopped one is started recursively, and a pending one
    // goes straight to the wait.
    if (status.state == kServiceRunning) continue;
    if (status.state == kServiceStopped) {
      ScResult r = StartWithDependencies(dep, visiting);
      if (r != ScResult::kOk && r != ScResult::kAlreadyRunning) {
        return ScResult::kDependencyFailed;
      }
    }
    // Dependencies are awaited one after another, so the total wait can add up to dependency_wait_
    // for each of them.
    if (WaitUntilRunning(dep) != ScResult::kOk) return ScResult::kDependencyFailed;
  }
  // The name is taken out once its dependencies are done. Example: if A needs B and C and both
  // need D, D is no longer in the set when C reaches it, so it is not mistaken for a cycle.
  visiting.erase(ToUpperAscii(config->name));

  // A program that is not executable gives kStartFailed without any fork.
  if (access(config->image_path.c_str(), X_OK) != 0) return ScResult::kStartFailed;
  ServiceStatusFile::Lock lock(file);
  // Another process may have started the service since the unlocked read above.
  if (file.Read().state != kServiceStopped) return ScResult::kAlreadyRunning;
  DetachedLaunch launch;
  launch.argv = {config->image_path};
  launch.env = Environment(config->name);
  launch.cwd = machine_.SystemDirectory();
  launch.output = file.OutputPath();
  std::string error;
  pid_t pid = SpawnDetached(launch, &error);
  if (pid < 0) {
    DebugLog(kLog, "start " + config->name + ": " + error);
    return ScResult::kStartFailed;
  }
  ServiceStatus status;
  status.state = kServiceStartPending;
  status.wait_hint = 0;
  status.pid = pid;
  // Falls back to 0 when ProcessStartTime yields nothing.
  status.pid_start = ProcessStartTime(pid).value_or(0);
  if (!file.Write(status)) {
    // Kills the spawned process when its status cannot be recorded, so it does not run without a
    // record.
    kill(pid, SIGKILL);
    return ScResult::kFailed;
  }
  DebugLog(kLog, "started " + config->name + " pid " + std::to_string(pid));
  return ScResult::kOk;
}

ScResult ServiceManager::WaitUntilRunning(const std::string& name) {
  // The injected Clock supplies both the time and the sleep; with the 30 s default, the loop makes
  // about 600 polls of 50 ms.
  Clock::TimePoint end = clock_.Now() + dependency_wait_;
  while (true) {
    ServiceStatus status;
    if (Query(name, &status) != ScResult::kOk) return ScResult::kFailed;
    if (status.state == kServiceRunning) return ScResult::kOk;
    // Stopped means the dependency ended or failed, so there is no point waiting out the time.
    if (status.state == kServiceStopped || clock_.Now() >= end) return ScResult::kFailed;
    clock_.SleepFor(std::chrono::milliseconds(50));
  }
}

ScResult ServiceManager::Stop(std::string_view name) {
  if (!machine_.IsAdministrator()) return ScResult::kAccessDenied;
  std::optional<ServiceConfig> config = Config(name);
  if (!config) return ScResult::kDoesNotExist;
  // Any installed service that names this one among its dependencies, compared without case,
  // blocks the stop while its state is anything but stopped, pending included.
  for (const std::string& other : List()) {
    std::optional<ServiceConfig> dependent = Config(other);
    if (!dependent) continue;
    bool depends = std::any_of(dependent->dependencies.begin(), dependent->dependencies.end(),
                               [&](const std::string& d) { return EqualsNoCase(d, name); });
    if (depends && ServiceStatusFile(machine_, other).Read().state != kServiceStopped) {
      return ScResult::kDependentServicesRunning;
    }
  }
  ServiceStatusFile file(machine_, config->name);
  ServiceStatusFile::Lock lock(file);
  ServiceStatus status = file.Read();
  // A stopped service gives kNotActive, and a service in a pending state gives
  // kCannotAcceptControl.
  if (status.state == kServiceStopped) return ScResult::kNotActive;
  if (IsPending(status.state)) return ScResult::kCannotAcceptControl;
  ServiceStatus pending = status;
  pending.state = kServiceStopPending;
  pending.check_point = 0;
  pending.wait_hint = 0;  // the service reports its own hint once it has the request
  file.Write(pending);
  // If the signal cannot be sent, for example because the process is gone, the status is reset to
  // a default ServiceStatus and kNotActive is returned.
  if (kill(status.pid, SIGTERM) != 0) {
    file.Write(ServiceStatus{});
    return ScResult::kNotActive;
  }
  DebugLog(kLog, "stop sent to " + config->name);
  return ScResult::kOk;
}

std::vector<std::pair<std::string, ScResult>> ServiceManager::Boot() {
  std::vector<std::pair<std::string, ScResult>> results;
  // Services are tried in List's order; dependencies are still started first, inside Start.
  for (const std::string& name : List()) {
    std::optional<ServiceConfig> config = Config(name);
    if (!config || config->start_type != kServiceAutoStart) continue;
    ServiceStatus status;
    // A service whose status cannot be queried is handed to Start anyway, which then reports the
    // outcome.
    if (Query(name, &status) == ScResult::kOk && status.state != kServiceStopped) {
      results.emplace_back(name, ScResult::kAlreadyRunning);
      continue;
    }
    // Start checks for the administrator, so a non-administrator gets kAccessDenied for each
    // automatic service.
    results.emplace_back(name, Start(name));
  }
  return results;
}

std::vector<std::string> ServiceManager::Environment(const std::string& name) {
  std::vector<std::string> env;
  std::vector<std::string> names;
  registry_->EnumValues(Hive::kLocalMachine, kEnvironmentKey, &names);
  for (const std::string& n : names) {
    // Skips empty names and names containing '=', which would not fit the NAME=value form.
    if (n.empty() || n.find('=') != std::string::npos) continue;
    std::optional<std::string> v =
        ReadRegString(*registry_, Hive::kLocalMachine, kEnvironmentKey, n);
    // Values that ReadRegString cannot return as strings are left out.
    if (v) env.push_back(n + "=" + *v);
  }
  // The machine's own entries come last so that the registry cannot move a service elsewhere.
  auto set = [&](const std::string& key, const std::string& value) {
    // Drops any earlier entry whose name matches without case; for example, a registry "Path=/x"
    // goes once PATH is set.
    std::erase_if(
        env, [&](const std::string& e) { return EqualsNoCase(e.substr(0, e.find('=')), key); });
    env.push_back(key + "=" + value);
  };
  set("PATH", "/usr/local/bin:/usr/bin:/bin");
  // KAVU_DEBUG is passed on only when the manager's own environment has it.
  if (const char* debug = std::getenv("KAVU_DEBUG")) set("KAVU_DEBUG", debug);
  set("KAVU_ROOT", machine_.root().string());
  set(kServiceEnvironmentName, name);
  // Order: the registry entries in enumeration order, then PATH, KAVU_DEBUG, KAVU_ROOT and the
  // service name.
  return env;
}

}  // namespace kavu::platform
