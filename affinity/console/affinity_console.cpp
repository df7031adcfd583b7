/*
 * Keeps the console's view of the application rule keys under the Apps key. ReadCoreParameters
 * checks that the legacy values can be read, and RefreshAppList rebuilds the name list and a path
 * list at matching positions. The add and delete calls change the registry and then refresh. The
 * selection is a key name held in selected_, which SelectedPath and DeleteSelected look up in
 * those lists or in the registry. CheckEngine reports the engine service's state and offers a
 * start only on its first call.
 */
#include "affinity/console/affinity_console.h"

#include <system_error>

#include "platform/base/text.h"
#include "platform/perfdata/program_name.h"
#include "shared/affinity_rules.h"
#include "shared/my_event.h"

namespace kavu::morsk {

using platform::Hive;
using platform::RegResult;
using platform::RegValue;

namespace {

constexpr const char* kLegacyValues[] = {"CPU Stelvo",
                                         "Exceed CPU Number Of Times",
                                         "Ignore System Process",
                                         "High Stability Option",
                                         "Reduce Unlisted Apps CPU To",
                                         "Sleep Duration"};

// False when the value exists but cannot be read as a 32-bit number.
bool ReadLegacyDword(platform::Registry& reg, std::string_view key, std::string_view name) {
  RegValue v;
  RegResult r = reg.QueryValue(Hive::kLocalMachine, key, name, &v);
  if (r == platform::kErrorFileNotFound) return true;
  return r == platform::kErrorSuccess && v.type == platform::RegType::kDword &&
         v.AsDword().has_value();
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string AppKey(const std::string& app) { return std::string(kAffinityAppsKey) + "\\" + app; }

AffinityConsole::AffinityConsole(platform::Registry& reg, Services& services,
                                 platform::EventLog& events, std::filesystem::path own_program,
                                 std::function<void()> beep)
    : reg_(reg),
      services_(services),
      events_(events),
      own_program_(std::move(own_program)),
      beep_(std::move(beep)) {}

bool AffinityConsole::ReadCoreParameters() {
  bool ok = true;
  const std::string base(kAffinityBaseKey);
  if (reg_.OpenKey(Hive::kLocalMachine, base) == platform::kErrorSuccess) {
    // The read comes before `&& ok` so that one failure does not short-circuit the later reads,
    // and every value is still checked.
    for (const char* name : kLegacyValues) ok = ReadLegacyDword(reg_, base, name) && ok;
    std::vector<std::string> apps;
    RegResult r = reg_.EnumKeys(Hive::kLocalMachine, kAffinityAppsKey, &apps);
    if (r != platform::kErrorSuccess && r != platform::kErrorFileNotFound) ok = false;
    for (const std::string& app : apps)
      ok = ReadLegacyDword(reg_, AppKey(app), "Preferred CPU") && ok;
  }
  // However many reads failed, the beep and the event happen at most once per call, and not at all
  // when the base key cannot be opened, since ok then stays true.
  if (!ok) {
    if (beep_) beep_();
    WriteEventLog(events_, kEventSource, "Exception raised when Reading startup parameters", true);
  }
  return ok;
}

void AffinityConsole::RefreshAppList() {
  // The result is ignored: a failed check is reported by ReadCoreParameters itself, and the list
  // is still rebuilt.
  ReadCoreParameters();
  apps_.clear();
  paths_.clear();
  if (reg_.EnumKeys(Hive::kLocalMachine, kAffinityAppsKey, &apps_) != platform::kErrorSuccess) {
    apps_.clear();
    return;
  }
  for (const std::string& app : apps_) {
    std::optional<std::string> path =
        platform::ReadRegString(reg_, Hive::kLocalMachine, AppKey(app), "Full Path To App");
    // A missing value, or one that is not a regular file, falls back to the console's own program,
    // so paths_ gets exactly one entry per name and stays aligned with apps_.
    paths_.push_back(path && IsFile(*path) ? *path : own_program_.string());
  }
}

std::string AffinityConsole::AddAppKey(const std::string& path) {
  // The service names processes with this routine, so the key matches their names.
  const std::string name = platform::ProgramNameFromPath(path);
  const std::string key = AppKey(name);
  // Values are written only when CreateKey succeeds, and their write results are not checked; the
  // name is returned either way.
  if (reg_.CreateKey(Hive::kLocalMachine, key) == platform::kErrorSuccess) {
    platform::WriteRegDword(reg_, Hive::kLocalMachine, key, "Ignore This App", 1);
    platform::WriteRegString(reg_, Hive::kLocalMachine, key, "Full Path To App", path);
    for (const char* script : {"Script Name", "Startup Script", "Finish Script"}) {
      platform::WriteRegString(reg_, Hive::kLocalMachine, key, script, "");
    }
  }
  return name;
}

void AffinityConsole::AddApplication(const std::string& path) {
  std::string name = AddAppKey(path);
  RefreshAppList();
  selected_ = name;
}

std::string AffinityConsole::SelectedPath() const {
  for (size_t i = 0; i < apps_.size(); ++i) {
    if (apps_[i] == selected_) return paths_[i];
  }
  return "";
}

std::string AffinityConsole::DeleteQuestion() const {
  return selected_.empty() ? "" : "Delete " + selected_ + " now?";
}

void AffinityConsole::DeleteSelected() {
  if (selected_.empty()) return;
  std::vector<std::string> apps;
  if (reg_.EnumKeys(Hive::kLocalMachine, kAffinityAppsKey, &apps) == platform::kErrorSuccess) {
    for (const std::string& app : apps) {
      // Key names are compared without case, and only the first match is deleted.
      if (platform::EqualsNoCase(app, selected_)) {
        reg_.DeleteTree(Hive::kLocalMachine, AppKey(app));
        break;
      }
    }
  }
  selected_.clear();
  RefreshAppList();
}

AffinityConsole::EngineState AffinityConsole::CheckEngine() {
  EngineState state;
  const bool first = first_check_;
  // The flag is cleared before the checks, so a first call that finds the service missing or
  // running also uses up the start offer; for example, not installed on the first call and stopped
  // on the second gives offer_start false.
  first_check_ = false;
  if (!services_.ServiceExists("", kEngineService)) {
    state.text = "Ostrum Engine is not installed";
  } else if (services_.IsServiceStopped("", kEngineService)) {
    state.text = "Ostrum Engine is stopped";
    state.offer_start = first;
  } else {
    state.text = "Ostrum Engine is running";
  }
  return state;
}

}  // namespace kavu::morsk
