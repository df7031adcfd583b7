#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/eventlog/event_log.h"
#include "platform/registry/registry.h"
#include "shared/services.h"

namespace kavu::morsk {

// The service the console watches, as it asks the manager for it.
inline constexpr const char* kEngineService = "OSTRUMSVC";
inline constexpr const char* kEventSource = "PELDER";

// The main window's work: the list of rule keys, adding and deleting applications and the
// engine's state. Everything runs on the caller's thread; the service calls block.
class AffinityConsole {
 public:
  AffinityConsole(platform::Registry& reg, Services& services, platform::EventLog& events,
                  std::filesystem::path own_program, std::function<void()> beep);

  // Rebuilds the list from the subkeys of Apps, after the legacy parameter check.
  void RefreshAppList();
  // Reads the legacy values; a read that fails beeps and writes one error event. False then.
  bool ReadCoreParameters();

  // Creates or updates the key of an executable; returns its key name.
  std::string AddAppKey(const std::string& path);
  // What New does after the file was chosen: the key, the list, the selection.
  void AddApplication(const std::string& path);

  void Select(const std::string& app) { selected_ = app; }
  const std::string& selected() const { return selected_; }
  // The path shown for the selected application when it is in the list; empty when not.
  std::string SelectedPath() const;

  // The confirmation question of Delete; empty when nothing is selected.
  std::string DeleteQuestion() const;
  // Deletes the selected application's key after a Yes, clears the selection and refreshes.
  void DeleteSelected();

  struct EngineState {
    std::string text;
    bool offer_start = false;  // the first check found the service stopped
  };
  // The state check of the status bar; the first call is the only one that offers a start.
  EngineState CheckEngine();

  const std::vector<std::string>& apps() const { return apps_; }
  // At the positions of apps(): Full Path To App when it names a file, else the console.
  const std::vector<std::string>& paths() const { return paths_; }
  const std::filesystem::path& own_program() const { return own_program_; }

 private:
  platform::Registry& reg_;
  Services& services_;
  platform::EventLog& events_;
  std::filesystem::path own_program_;
  std::function<void()> beep_;
  std::vector<std::string> apps_;
  std::vector<std::string> paths_;
  std::string selected_;
  bool first_check_ = true;
};

// The key under Apps of one application.
std::string AppKey(const std::string& app);

}  // namespace kavu::morsk
